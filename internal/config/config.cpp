/*
 * Turns a Config into lists of dotted keys by walking its fields with visitors that VisitFields
 * calls in declaration order. Flattener also renders each value as text, while ScalarKeyCollector
 * keeps keys only; both recurse into a nested record with a new visitor that has a longer prefix
 * and shares the same output vector. ChangedKeys compares two flattened records by position,
 * relying on that fixed order.
 */
#include "internal/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "base/time.h"

namespace tavro::config {

namespace {

std::string joinKey(std::string_view prefix, std::string_view key) {
  if (prefix.empty()) return std::string(key);
  return fmt::format("{}.{}", prefix, key);
}

// Writes every field as (dotted key, text).
struct Flattener {
  std::string prefix;
  std::vector<std::pair<std::string, std::string>>* out;

  void put(std::string_view k, std::string v) {
    out->emplace_back(joinKey(prefix, k), std::move(v));
  }
  void operator()(std::string_view k, const std::string& v) { put(k, v); }
  void operator()(std::string_view k, const int64_t& v) { put(k, fmt::format("{}", v)); }
  void operator()(std::string_view k, const bool& v) { put(k, v ? "true" : "false"); }
  void operator()(std::string_view k, const Duration& v) { put(k, FormatDuration(v)); }
  void operator()(std::string_view k, const StringList& v) {
    put(k, fmt::format("[{}]", fmt::join(v, ",")));
  }
  // Elements are flattened with an empty prefix into a list of their own, so their keys are
  // relative: a record with just type and file.path, say, gives [{type=file,file.path=/x}]. A
  // change inside an element therefore shows under the list's key.
  template <class R>
  void operator()(std::string_view k, const std::vector<R>& list) {
    std::vector<std::string> items;
    for (const R& r : list) {
      std::vector<std::pair<std::string, std::string>> pairs;
      Flattener sub{"", &pairs};
      VisitFields(r, sub);
      std::vector<std::string> kv;
      kv.reserve(pairs.size());
      for (const auto& [pk, pv] : pairs) kv.push_back(fmt::format("{}={}", pk, pv));
      items.push_back(fmt::format("{{{}}}", fmt::join(kv, ",")));
    }
    put(k, fmt::format("[{}]", fmt::join(items, ",")));
  }
  // Takes the nested records: the exact overloads above win for scalars and string lists, and the
  // vector template is more specialised for record lists.
  template <class R>
  void operator()(std::string_view k, const R& r) {
    Flattener sub{joinKey(prefix, k), out};
    VisitFields(r, sub);
  }
};

// Collects the keys of every field that is not a list.
struct ScalarKeyCollector {
  std::string prefix;
  std::vector<std::string>* out;

  void operator()(std::string_view k, const std::string&) { out->push_back(joinKey(prefix, k)); }
  void operator()(std::string_view k, const int64_t&) { out->push_back(joinKey(prefix, k)); }
  void operator()(std::string_view k, const bool&) { out->push_back(joinKey(prefix, k)); }
  void operator()(std::string_view k, const Duration&) { out->push_back(joinKey(prefix, k)); }
  // Takes string lists as well as record lists, which keeps both out of the result.
  template <class T>
  void operator()(std::string_view, const std::vector<T>&) {}
  template <class R>
  void operator()(std::string_view k, const R& r) {
    ScalarKeyCollector sub{joinKey(prefix, k), out};
    VisitFields(r, sub);
  }
};

}  // namespace

std::vector<std::pair<std::string, std::string>> Flatten(const Config& c) {
  std::vector<std::pair<std::string, std::string>> out;
  Flattener f{"", &out};
  VisitFields(c, f);
  return out;
}

std::vector<std::string> ChangedKeys(const Config& before, const Config& after) {
  auto a = Flatten(before);
  auto b = Flatten(after);
  std::vector<std::string> changed;
  // Both lists hold the same keys in the same order, except for record lists, whose
  // values are compared whole.
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    if (a[i].second != b[i].second) changed.push_back(a[i].first);
  }
  return changed;
}

std::vector<std::string> ScalarKeys() {
  std::vector<std::string> out;
  // A default record is enough, since the collector reads no values.
  Config c;
  ScalarKeyCollector k{"", &out};
  VisitFields(c, k);
  return out;
}

std::string EnvVarName(std::string_view key) {
  std::string name = "TAVRO_";
  for (char c : key) {
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF.
    name += (c == '.' || c == '-') ? '_'
                                   : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

}  // namespace tavro::config
