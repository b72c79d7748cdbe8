/*
 * Turns the text of a header value into a lower-case type and a map of decoded parameters.
 * ParseMediaType drives a Scanner, whose single position only moves forward, so each step consumes
 * what the next one must not see. Plain and extended parameters go into the map as they are read;
 * numbered sections wait in a second map and are joined after the loop, since they may arrive in
 * any order. The scanner's tokens are views of the input, but the result owns its strings.
 */
#include "pkg/mail/media_type.h"

#include <optional>

#include "base/quote.h"
#include "pkg/mail/charset.h"
#include "pkg/mail/text.h"

namespace tavro::mail {
namespace {

// Going through unsigned char makes bytes from 0x80 up fail the range check even where char is
// signed.
bool tokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return false;
    default:
      return true;
  }
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void SkipBlanks() {
    while (pos_ < s_.size() && IsAsciiSpace(s_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Has no bounds check, so callers test AtEnd first.
  char Peek() const { return s_[pos_]; }
  bool Consume(char c) {
    if (!AtEnd() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::string_view Token() {
    size_t b = pos_;
    while (pos_ < s_.size() && tokenChar(s_[pos_])) ++pos_;
    return s_.substr(b, pos_ - b);
  }
  // A quoted string after its opening quote; nullopt when unterminated.
  std::optional<std::string> QuotedRest() {
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      // A backslash is dropped and the character after it taken as it is, so an escaped quote does
      // not end the string.
      if (c == '\\' && pos_ < s_.size()) c = s_[pos_++];
      out.push_back(c);
    }
    return std::nullopt;
  }
  // A lenient value: everything up to the next ";" (some mailers leave specials unquoted).
  std::string_view UnquotedValue() {
    size_t b = pos_;
    while (pos_ < s_.size() && s_[pos_] != ';') ++pos_;
    return TrimAscii(s_.substr(b, pos_ - b));
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" and "%zz"
    // are copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// "charset'lang'value" of an extended value, decoded into UTF-8.
std::string decodeExtended(std::string_view raw) {
  size_t q1 = raw.find('\'');
  size_t q2 = q1 == std::string_view::npos ? q1 : raw.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return percentDecode(raw);
  std::string charset(raw.substr(0, q1));
  std::string bytes = percentDecode(raw.substr(q2 + 1));
  return ConvertCharset(bytes, charset);
}

struct Section {
  std::string value;
  bool extended = false;
  bool present = false;
};

}  // namespace

std::string_view MediaType::Param(std::string_view name) const {
  // Keys are stored in lower case and compared exactly, so name must be lower case too. The view
  // returned points into the map and ends with its entry.
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

Result<MediaType> ParseMediaType(std::string_view text) {
  Scanner sc(text);
  sc.SkipBlanks();
  std::string_view major = sc.Token();
  if (major.empty()) return Fail(Errorf("mime: no media type in {}", Quote(text.substr(0, 128))));
  MediaType mt;
  mt.type = AsciiLowerCopy(major);
  sc.SkipBlanks();
  if (sc.Consume('/')) {
    sc.SkipBlanks();
    std::string_view minor = sc.Token();
    if (minor.empty())
      return Fail(Errorf("mime: expected token after slash in {}", Quote(text.substr(0, 128))));
    mt.type += '/';
    mt.type += AsciiLowerCopy(minor);
    sc.SkipBlanks();
  }
  if (!sc.AtEnd() && sc.Peek() != ';') {
    return Fail(
        Errorf("mime: unexpected content after media type in {}", Quote(text.substr(0, 128))));
  }

  // Plain values, and the numbered sections of continued ones.
  std::map<std::string, std::map<size_t, Section>> continued;
  while (!sc.AtEnd()) {
    if (!sc.Consume(';'))
      return Fail(Errorf("mime: invalid media parameter in {}", Quote(text.substr(0, 128))));
    sc.SkipBlanks();
    if (sc.AtEnd()) break;  // a trailing ";"
    // The second ";" of ";;" is left for the next turn, which consumes it as its own separator.
    if (sc.Peek() == ';') continue;
    std::string name = AsciiLowerCopy(sc.Token());
    if (name.empty())
      return Fail(Errorf("mime: invalid media parameter in {}", Quote(text.substr(0, 128))));
    sc.SkipBlanks();
    if (!sc.Consume('='))
      return Fail(Errorf("mime: invalid media parameter in {}", Quote(text.substr(0, 128))));
    sc.SkipBlanks();
    std::string value;
    bool quoted = false;
    if (sc.Consume('"')) {
      auto q = sc.QuotedRest();
      if (!q)
        return Fail(Errorf("mime: unterminated quoted string in {}", Quote(text.substr(0, 128))));
      value = std::move(*q);
      quoted = true;
    } else {
      value = std::string(sc.UnquotedValue());
      if (value.empty()) {
        return Fail(
            Errorf("mime: missing value of parameter {} in {}", name, Quote(text.substr(0, 128))));
      }
    }
    sc.SkipBlanks();

    // The name "title*1*" loses its last star here, then splits below into base "title" and index
    // 1. A quoted value is never percent-decoded, even under a starred name.
    bool extended = !quoted && name.ends_with('*');
    std::string base = extended ? name.substr(0, name.size() - 1) : name;
    std::optional<size_t> index;
    if (size_t star = base.rfind('*'); star != std::string::npos) {
      std::string_view digits = std::string_view(base).substr(star + 1);
      // At most four digits keep std::stoul in range, and refusing leading zeros gives each index
      // one spelling. A suffix that fails this stays part of the name, as in "title*01".
      bool numeric =
          !digits.empty() && digits.size() <= 4 && (digits.size() == 1 || digits[0] != '0');
      for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
      if (numeric) {
        index = std::stoul(std::string(digits));
        base.resize(star);
      }
    }
    if (index) {
      Section& sec = continued[base][*index];
      // "title*0" and "title*0*" share index 0, so the second one is refused as a duplicate.
      if (sec.present) return Fail(Errorf("mime: duplicate parameter {}", name));
      sec = Section{std::move(value), extended, true};
      continue;
    }
    if (mt.params.contains(base)) return Fail(Errorf("mime: duplicate parameter {}", base));
    mt.params[base] = extended ? decodeExtended(value) : std::move(value);
  }

  // Continued values: sections 0, 1, ... up to the first gap. The first section's
  // "charset'lang'" prefix applies to every extended section.
  for (auto& [base, sections] : continued) {
    // A value given whole wins over its numbered sections; without section 0 nothing is stored.
    if (mt.params.contains(base) || !sections.contains(0)) continue;
    std::string charset;
    std::string bytes;
    bool any_extended = sections[0].extended;
    for (size_t i = 0; sections.contains(i); ++i) {
      std::string_view v = sections[i].value;
      if (sections[i].extended) {
        if (i == 0) {
          size_t q1 = v.find('\'');
          size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
          // For utf-8'en'%41 the quotes are at 5 and 8, leaving charset "utf-8" and "%41" to
          // decode.
          if (q2 != std::string_view::npos) {
            charset = std::string(v.substr(0, q1));
            v = v.substr(q2 + 1);
          }
        }
        // Conversion waits until all sections are joined, because a multi-byte character may be
        // split between two of them.
        bytes += percentDecode(v);
      } else {
        bytes += v;
      }
    }
    mt.params[base] = any_extended ? ConvertCharset(bytes, charset) : std::move(bytes);
  }
  return mt;
}

}  // namespace tavro::mail
