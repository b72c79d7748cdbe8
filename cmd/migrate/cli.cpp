/*
 * Turns the process arguments into a chosen subcommand and the flags given for it, by building a
 * CLI11 app from the specs in RootFlags() and Commands(). addFlags ties each spec to a Bound,
 * CLI11 writes into the Bounds during the parse, and ParseArgs then copies those that were given
 * into the result. Help and errors return early without a command, leaving an exit status for the
 * caller.
 */
#include "cmd/migrate/cli.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <deque>
#include <ostream>

#include "base/quote.h"

namespace tavro::migratetool {

namespace {

using Kind = FlagSpec::Kind;

// One bound flag: where CLI11 writes its value.
struct Bound {
  const FlagSpec* spec;
  CLI::Option* option;
  std::string text;
  bool flag = false;
};

CLI::Validator intValidator(const std::string& flag) {
  return CLI::Validator(
      [flag](std::string& v) -> std::string {
        if (ParseInt(v)) return "";
        return fmt::format("invalid argument {} for {} flag: not an integer", Quote(v),
                           Quote(flag));
      },
      "", "integer");
}

void addFlags(CLI::App& app, const std::vector<FlagSpec>& flags, std::deque<Bound>& out) {
  for (const FlagSpec& f : flags) {
    // A deque leaves its elements in place as it grows, which matters because CLI11 keeps
    // references to b.flag and b.text; a vector could move them. Storing &f also requires that the
    // spec list outlives the Bound.
    Bound& b = out.emplace_back(Bound{&f, nullptr, {}, false});
    std::string flag = "--" + std::string(f.name);
    std::string help(f.help);
    if (f.kind == Kind::kBool) {
      b.flag = f.default_value == "true";
      b.option = app.add_flag(flag, b.flag, help);
    } else {
      b.option = app.add_option(flag, b.text, help);
      b.option->type_name(f.kind == Kind::kInt ? "int" : "string");
      if (f.kind == Kind::kInt) b.option->check(intValidator(flag));
      // Sets only the text shown in help; b.text stays empty unless the flag is given.
      if (!f.default_value.empty()) b.option->default_str(std::string(f.default_value));
    }
    if (f.required) b.option->required();
  }
}

std::string withHelpFlag(std::string_view name) { return fmt::format("help for {}", name); }

}  // namespace

ParsedArgs ParseArgs(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{std::string(kToolLong), std::string(kToolName)};
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.set_help_flag("-h,--help", withHelpFlag(kToolName));
  app.require_subcommand(0, 1);
  std::deque<Bound> root;
  addFlags(app, RootFlags(), root);

  struct Sub {
    const CommandSpec* spec;
    CLI::App* app;
    std::deque<Bound> flags;
  };
  std::deque<Sub> subs;
  for (const CommandSpec& c : Commands()) {
    CLI::App* sub = app.add_subcommand(std::string(c.name), std::string(c.short_description));
    sub->footer(std::string(c.long_description));
    sub->set_help_flag("-h,--help", withHelpFlag(c.name));
    sub->fallthrough();
    sub->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    Sub& s = subs.emplace_back(Sub{&c, sub, {}});
    addFlags(*sub, c.flags, s.flags);
  }

  // CLI11 reads "--name=" as a flag without a value and takes the next argument as its
  // value; an empty value given with "=" is passed on as an empty argument instead.
  std::vector<std::string> args;
  // CLI11 takes a vector in reverse order, so the loop runs backwards and pushes the empty value
  // before its flag: "--name=" is then read as "--name" followed by an empty argument. An argument
  // such as "--a=b=" passes unchanged.
  for (int i = argc - 1; i >= 1; i--) {
    std::string_view a = argv[i];
    if (a.size() > 3 && a.starts_with("--") && a.ends_with("=") && a.find('=') == a.size() - 1) {
      args.emplace_back();
      args.emplace_back(a.substr(0, a.size() - 1));
    } else {
      args.emplace_back(a);
    }
  }
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return {};
  } catch (const CLI::ParseError& e) {
    err << "Error: " << e.what() << "\n" << app.help();
    err << e.what() << "\n";
    return {nullptr, e.get_exit_code() == 0 ? 0 : 1, {}};
  }

  ParsedArgs parsed;
  auto collect = [&parsed](const std::deque<Bound>& flags) {
    for (const Bound& b : flags) {
      // Flags left out are absent from given, so the caller can tell a default from a value that
      // was typed.
      if (b.option->count() == 0) continue;
      parsed.given[std::string(b.spec->name)] =
          b.spec->kind == Kind::kBool ? (b.flag ? "true" : "false") : b.text;
    }
  };
  for (const Sub& s : subs) {
    if (!s.app->parsed()) continue;
    parsed.command = s.spec;
    collect(s.flags);
  }
  if (parsed.command == nullptr) {
    // The root command runs nothing: show what there is.
    out << app.help();
    return {};
  }
  collect(root);
  return parsed;
}

}  // namespace tavro::migratetool
