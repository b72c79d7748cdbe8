/*
 * Reads address lists in one forward pass and writes single addresses back as text. The parser
 * keeps one cursor into the caller's text, and each parsing step picks up where the step before
 * left it. Words and dots are gathered first, because only the special character after them tells
 * whether they were a local part, a display name or a group name. The first error ends the parse,
 * and the addresses gathered until then are dropped with it.
 */
#include "pkg/mail/address.h"

#include <optional>

#include "base/quote.h"
#include "pkg/mail/text.h"

namespace tavro::mail {
namespace {

bool atext(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;  // UTF-8 in addresses and names
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '/':
    case '=':
    case '?':
    case '^':
    case '_':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

// Decides whether Spec may write a local part without quotes. "a.b" passes, while "a..b" fails at
// the second dot because prev already holds one.
bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.' ? prev == '.' : !atext(c)) return false;
    prev = c;
  }
  return true;
}

// The text of a quoted token has lost its quotes and backslashes, so kind is what still tells a
// quoted string from a bare word.
struct Token {
  enum Kind { kAtom, kQuoted, kDot } kind;
  std::string text;
  bool blank_before;  // white space or a comment came before it
};

class Parser {
 public:
  Parser(std::string_view s, WordCharsets charsets, bool keep_groups = false)
      : s_(s), charsets_(charsets), keep_groups_(keep_groups) {}

  // Text with nothing but blanks and comments gives an empty list, not an error. In ", a@b," both
  // commas are passed over and one address comes out.
  Result<std::vector<Address>> List() {
    std::vector<Address> out;
    while (true) {
      if (auto e = skipCfws(); !e.ok()) return Fail(e);
      if (atEnd()) break;
      if (peek() == ',') {  // empty entry
        ++pos_;
        continue;
      }
      if (auto e = address(out, /*in_group=*/false); !e.ok()) return Fail(e);
      if (auto e = skipCfws(); !e.ok()) return Fail(e);
      if (atEnd()) break;
      if (peek() != ',') return Fail(unexpected("expected comma"));
      ++pos_;
    }
    return out;
  }

 private:
  // The test is >= because domain() can step one past the end when a literal stops right after a
  // backslash.
  bool atEnd() const { return pos_ >= s_.size(); }
  // Has no bounds check, so atEnd() must be tested first.
  char peek() const { return s_[pos_]; }
  Error unexpected(std::string_view what) const {
    return Errorf("mail: {} at offset {} in address list {}", what, pos_, Quote(s_.substr(0, 128)));
  }

  // Skips blanks and comments (nested, with quoted pairs); returns whether any was seen.
  Error skipCfws(bool* seen = nullptr) {
    while (!atEnd()) {
      char c = peek();
      if (IsAsciiSpace(c)) {
        ++pos_;
      } else if (c == '(') {
        size_t end = SkipComment(s_, pos_);
        if (end == std::string_view::npos) return unexpected("unterminated comment");
        pos_ = end;
      } else {
        return Error();
      }
      if (seen != nullptr) *seen = true;
    }
    return Error();
  }

  // Starts on the opening quote and drops the backslash of each quoted pair, so "a\"b" in the text
  // gives a"b. The cursor ends just past the closing quote.
  Result<std::string> quoted() {
    ++pos_;  // opening quote
    std::string out;
    while (!atEnd()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\' && !atEnd()) c = s_[pos_++];
      if (c == '\r' || c == '\n') continue;  // folding inside the string
      out.push_back(c);
    }
    return Fail(unexpected("unterminated quoted string"));
  }

  std::string atom() {
    size_t b = pos_;
    while (!atEnd() && atext(peek())) ++pos_;
    return std::string(s_.substr(b, pos_ - b));
  }

  // Words and dots up to a special character.
  Result<std::vector<Token>> words() {
    std::vector<Token> tokens;
    while (true) {
      // Fresh for each token, so the flag speaks only of the gap right before that token.
      bool blank = false;
      if (auto e = skipCfws(&blank); !e.ok()) return Fail(e);
      if (atEnd()) break;
      char c = peek();
      if (c == '"') {
        auto q = quoted();
        if (!q) return Fail(q.error());
        tokens.push_back(Token{Token::kQuoted, std::move(*q), blank});
      } else if (c == '.') {
        ++pos_;
        tokens.push_back(Token{Token::kDot, ".", blank});
      } else if (atext(c)) {
        tokens.push_back(Token{Token::kAtom, atom(), blank});
      } else {
        // The special character stays unread, because address() and angleAddr() choose their next
        // step by it.
        break;
      }
    }
    return tokens;
  }

  // Puts one space wherever blanks or comments stood between tokens and none elsewhere: "J. Doe"
  // keeps its space, and "J.Doe" gains none.
  std::string displayName(const std::vector<Token>& tokens) const {
    std::string name;
    bool prev_encoded = false;
    for (const Token& t : tokens) {
      bool encoded = t.kind == Token::kAtom && t.text.starts_with("=?") && t.text.ends_with("?=");
      std::string text = t.kind == Token::kDot ? t.text : DecodeWords(t.text, charsets_);
      if (encoded && text == t.text) encoded = false;  // not decoded: an ordinary word
      // Blanks between two encoded words only separate them and are not part of the name, so
      // "=?utf-8?q?a?= =?utf-8?q?b?=" gives "ab".
      if (!name.empty() && t.blank_before && !(encoded && prev_encoded)) name.push_back(' ');
      name += text;
      prev_encoded = encoded;
    }
    return name;
  }

  // A local part from words and dots: no two words without a dot between them.
  std::optional<std::string> localPart(const std::vector<Token>& tokens) const {
    std::string local;
    bool prev_word = false;
    for (const Token& t : tokens) {
      bool word = t.kind != Token::kDot;
      // "john doe@b" fails here, while "john . doe@b" gives "john.doe", since blanks around a dot
      // do not count.
      if (word && prev_word) return std::nullopt;
      local += t.text;
      prev_word = word;
    }
    if (local.empty()) return std::nullopt;
    return local;
  }

  Result<std::string> domain() {
    if (auto e = skipCfws(); !e.ok()) return Fail(e);
    if (!atEnd() && peek() == '[') {
      size_t b = pos_;
      while (!atEnd() && peek() != ']') {
        // Steps over the backslash as well as the character after it, so that an escaped "]" does
        // not end the literal.
        if (peek() == '\\') ++pos_;
        ++pos_;
      }
      if (atEnd()) return Fail(unexpected("unterminated domain literal"));
      ++pos_;
      return std::string(s_.substr(b, pos_ - b));
    }
    std::string d;
    while (true) {
      std::string a = atom();
      if (a.empty()) break;
      d += a;
      size_t save = pos_;
      if (auto e = skipCfws(); !e.ok()) return Fail(e);
      if (atEnd() || peek() != '.') {
        // The blanks were skipped only to look for another dot. Without one the cursor returns to
        // the end of the atom, and the callers skip those blanks themselves.
        pos_ = save;
        break;
      }
      ++pos_;
      d += '.';
      if (auto e = skipCfws(); !e.ok()) return Fail(e);
    }
    if (d.empty() || d.back() == '.') return Fail(unexpected("invalid domain"));
    return d;
  }

  // addr-spec after its local part's words, at the "@".
  Result<Address> addrSpec(const std::vector<Token>& local_tokens) {
    auto local = localPart(local_tokens);
    if (!local) return Fail(unexpected("invalid local part"));
    ++pos_;  // "@"
    auto d = domain();
    if (!d) return Fail(d.error());
    // Name and route start empty; angleAddr() fills in the route and address() the name.
    return Address{"", std::move(*local), std::move(*d), ""};
  }

  // "<" [route ":"] addr-spec ">"
  Result<Address> angleAddr() {
    ++pos_;  // "<"
    if (auto e = skipCfws(); !e.ok()) return Fail(e);
    std::string route;
    if (!atEnd() && peek() == '@') {  // obsolete source route
      size_t colon = s_.find(':', pos_);
      size_t close = s_.find('>', pos_);
      // A colon after the ">" belongs to later text, such as a group further on. With no ">" at
      // all, close is npos, the largest value, so the colon passes here and the parse fails
      // further down.
      if (colon == std::string_view::npos || colon > close) return Fail(unexpected("bad route"));
      for (char c : s_.substr(pos_, colon - pos_)) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') route.push_back(c);
      }
      pos_ = colon + 1;
    }
    auto tokens = words();
    if (!tokens) return Fail(tokens.error());
    if (atEnd() || peek() != '@') return Fail(unexpected("missing @ in addr-spec"));
    auto addr = addrSpec(*tokens);
    if (!addr) return Fail(addr.error());
    addr->route = std::move(route);
    if (auto e = skipCfws(); !e.ok()) return Fail(e);
    if (atEnd() || peek() != '>') return Fail(unexpected("missing >"));
    ++pos_;
    return addr;
  }

  // Reads one mailbox or one whole group and appends the result to out. Group members come through
  // here again with in_group set, which turns a second ":" into an error and so keeps the
  // recursion one level deep.
  Error address(std::vector<Address>& out, bool in_group) {
    auto tokens = words();
    if (!tokens) return tokens.error();
    if (atEnd()) {
      return unexpected(tokens->empty() ? "expected address" : "missing @ in addr-spec");
    }
    char c = peek();
    if (c == '@') {
      auto addr = addrSpec(*tokens);
      if (!addr) return addr.error();
      out.push_back(std::move(*addr));
      return Error();
    }
    if (c == '<') {
      auto addr = angleAddr();
      if (!addr) return addr.error();
      addr->name = displayName(*tokens);
      out.push_back(std::move(*addr));
      return Error();
    }
    if (c == ':' && !in_group && !tokens->empty()) {
      ++pos_;
      // "team: a@b, c@d;" adds two entries normally and four with keep_groups_, counting the
      // opening and closing markers.
      if (keep_groups_) out.push_back(Address{"", displayName(*tokens), "", ""});
      auto close = [&] {
        if (keep_groups_) out.push_back(Address{});
        return Error();
      };
      while (true) {
        if (auto e = skipCfws(); !e.ok()) return e;
        if (atEnd()) return close();  // lenient: an unterminated group ends the list
        if (peek() == ';') {
          ++pos_;
          return close();
        }
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (auto e = address(out, /*in_group=*/true); !e.ok()) return e;
        if (auto e = skipCfws(); !e.ok()) return e;
        // The separator is only checked here; the top of the loop consumes it.
        if (!atEnd() && peek() != ',' && peek() != ';') return unexpected("expected comma");
      }
    }
    return unexpected(tokens->empty() ? "expected address" : "missing @ in addr-spec");
  }

  std::string_view s_;
  WordCharsets charsets_;
  bool keep_groups_;
  size_t pos_ = 0;
};

}  // namespace

std::string Address::Spec() const {
  std::string out;
  // Quotes are put back only where needed. The parser accepts a..b as a local part, and it comes
  // out as "a..b"@domain; an empty local part comes out as a pair of quotes.
  if (isDotAtom(local)) {
    out = local;
  } else {
    out.push_back('"');
    for (char c : local) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('@');
  out += domain;
  return out;
}

std::string Address::Display() const {
  if (name.empty()) return Spec();
  return name + " <" + Spec() + ">";
}

Result<std::vector<Address>> ParseAddressList(std::string_view text, WordCharsets charsets) {
  return Parser(text, charsets).List();
}

Result<std::vector<Address>> ParseAddressListWithGroups(std::string_view text,
                                                        WordCharsets charsets) {
  return Parser(text, charsets, /*keep_groups=*/true).List();
}

Result<Address> ParseAddress(std::string_view text, WordCharsets charsets) {
  auto list = ParseAddressList(text, charsets);
  if (!list) return Fail(list.error());
  // Group members count like other addresses, so "team: a@b;" is accepted, while blank text fails
  // with 0 found.
  if (list->size() != 1) {
    return Fail(Errorf("mail: expected one address, found {}", list->size()));
  }
  return std::move(list->front());
}

}  // namespace tavro::mail
