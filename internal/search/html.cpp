#include "internal/search/html.h"

#include <gumbo.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "pkg/mail/text.h"

namespace tavro::search {
namespace {

// Bump allocator for the parser: nothing is freed one by one, the whole arena goes at
// once, so the tree is never walked (deep trees would exhaust the stack otherwise).
class Arena {
 public:
  static void* Allocate(void* self, size_t size) {
    return static_cast<Arena*>(self)->allocate(size);
  }
  static void Deallocate(void*, void*) {}

 private:
  static constexpr size_t kBlock = 64 * 1024;
  static constexpr size_t kAlign = alignof(std::max_align_t);

  void* allocate(size_t size) {
    size = (size + kAlign - 1) / kAlign * kAlign;
    if (size == 0) size = kAlign;
    if (size > kBlock / 4) {
      blocks_.push_back(std::make_unique<std::max_align_t[]>(size / kAlign));
      return blocks_.back().get();
    }
    if (size > left_) {
      blocks_.push_back(std::make_unique<std::max_align_t[]>(kBlock / kAlign));
      cur_ = reinterpret_cast<char*>(blocks_.back().get());
      left_ = kBlock;
    }
    void* p = cur_;
    cur_ += size;
    left_ -= size;
    return p;
  }

  std::vector<std::unique_ptr<std::max_align_t[]>> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
};

bool asciiLetter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Whether name is one of the tag names.
template <size_t N>
bool oneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool isVoidTag(std::string_view name) {
  static constexpr std::array<std::string_view, 16> kVoid = {
      "area", "base", "br",    "col",    "embed", "hr",  "img",    "input",
      "link", "meta", "param", "source", "track", "wbr", "keygen", "basefont"};
  return oneOf(name, kVoid);
}

bool isRawTextTag(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kRaw = {
      "script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"};
  return oneOf(name, kRaw);
}

// Elements that a new sibling of the same name closes.
bool closedBySibling(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {"p",  "li", "dt", "dd", "option",
                                                             "tr", "td", "th", "a"};
  return oneOf(name, kNames);
}

// The formatting elements of HTML5: when an end tag closes one of them that is not the
// current element, or closes an element above one of them, the parser reopens them at the
// next content.
bool formattingTag(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "a", "b",     "big",    "code",   "em", "font", "i",
      "s", "small", "strike", "strong", "tt", "u",    "nobr"};
  return oneOf(name, kNames);
}

// Scope boundaries of HTML5: an end tag whose element lies below one of them is ignored, and
// the end of one clears the formatting elements opened inside it for good.
bool scopeBoundary(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "td", "th", "caption", "table", "applet", "marquee", "object", "template", "html"};
  return oneOf(name, kNames);
}

// Table parts, which the parser ignores outside a table.
bool tablePart(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "td", "th", "tr", "tbody", "thead", "tfoot", "caption", "col", "colgroup"};
  return oneOf(name, kNames);
}

// A cheap estimate of the elements open at once (an open stack of tag names, with end tags
// closing up to their match), so that documents far beyond the limit never reach the
// parser, whose scope checks grow with the depth. The estimate must not fall below the
// parser's depth, also for misnested markup (such as "<a><b><i>x</a>" repeated), which
// deepens the parser's tree with every repetition and makes its work grow with the square
// of the input: formatting elements that an end tag closes out of order stay open, as the
// parser reopens them; an end tag whose element lies below a scope boundary is ignored, as
// are table parts outside a table. Stops once the depth passes `stop_above`.
int estimateDepth(std::string_view html, int stop_above) {
  std::vector<std::string> open;
  int tables = 0;  // "table" entries in open
  auto pop_to = [&](size_t size) {
    for (size_t j = size; j < open.size(); ++j) tables -= open[j] == "table";
    open.resize(size);
  };
  size_t i = 0;
  while (i < html.size() && int(open.size()) <= stop_above) {
    size_t lt = html.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= html.size()) break;
    if (html.substr(lt, 4) == "<!--") {
      size_t end = html.find("-->", lt + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    size_t gt = html.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    i = gt + 1;
    bool closing = html[lt + 1] == '/';
    size_t b = lt + (closing ? 2 : 1);
    if (b >= gt || !asciiLetter(html[b])) continue;
    size_t n = b;
    while (n < gt && !mail::IsAsciiSpace(html[n]) && html[n] != '/') ++n;
    std::string name = mail::AsciiLowerCopy(html.substr(b, n - b));
    if (closing) {
      for (size_t k = open.size(); k > 0; --k) {
        if (open[k - 1] != name) {
          if (scopeBoundary(open[k - 1])) break;
          continue;
        }
        std::vector<std::string> reopened;
        if (!scopeBoundary(name)) {
          for (size_t j = k; j < open.size(); ++j) {
            if (formattingTag(open[j])) reopened.push_back(open[j]);
          }
        }
        pop_to(k - 1);
        for (auto& r : reopened) open.push_back(std::move(r));
        break;
      }
      continue;
    }
    if (isVoidTag(name) || html[gt - 1] == '/') continue;
    if (isRawTextTag(name)) {
      std::string close = "</" + name;
      size_t end = i;
      while (true) {
        end = html.find("</", end);
        if (end == std::string_view::npos || mail::StartsWithIgnoreCase(html.substr(end), close)) {
          break;
        }
        end += 2;
      }
      i = end == std::string_view::npos ? html.size() : end;
      continue;
    }
    if (tables == 0 && tablePart(name)) continue;
    if (closedBySibling(name) && !open.empty() && open.back() == name) continue;
    tables += name == "table";
    open.push_back(std::move(name));
  }
  return int(open.size());
}

bool skippedTag(GumboTag t) {
  return t == GUMBO_TAG_HEAD || t == GUMBO_TAG_LINK || t == GUMBO_TAG_META ||
         t == GUMBO_TAG_STYLE || t == GUMBO_TAG_SCRIPT;
}

bool blockTag(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_TR:
      return true;
    default:
      return false;
  }
}

// Depth-first text of the tree with an explicit stack; false when an element lies deeper
// than the parser's limit.
bool extractText(const GumboNode* root, std::string& out) {
  struct Frame {
    const GumboNode* node;
    unsigned next;
  };
  std::vector<Frame> stack;
  stack.push_back({root, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector& children = top.node->type == GUMBO_NODE_DOCUMENT
                                      ? top.node->v.document.children
                                      : top.node->v.element.children;
    if (top.next >= children.length) {
      if (top.node->type != GUMBO_NODE_DOCUMENT && blockTag(top.node->v.element.tag)) {
        out.push_back('\n');
      }
      stack.pop_back();
      continue;
    }
    const GumboNode* child = static_cast<const GumboNode*>(children.data[top.next++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        out.append(child->v.text.text);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        GumboTag tag = child->v.element.tag;
        if (skippedTag(tag)) break;
        // The stack holds the document and every open element.
        if (int(stack.size()) > kMaxOpenElements) return false;
        if (blockTag(tag) || tag == GUMBO_TAG_BR) out.push_back('\n');
        stack.push_back({child, 0});
        break;
      }
      default:
        break;  // comments, document types
    }
  }
  return true;
}

// Latin-1 so that every byte is one character: stray non-UTF-8 bytes still match.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

bool unicodeSpace(int32_t cp) { return cp >= 0 && u_isUWhiteSpace(cp); }

// Trims Unicode white space at both ends.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t len = 1;
    if (mail::IsAsciiSpace(s.front())) {
      s.remove_prefix(1);
      continue;
    }
    if (static_cast<unsigned char>(s.front()) < 0x80 || !unicodeSpace(DecodeRune(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    if (mail::IsAsciiSpace(s.back())) {
      s.remove_suffix(1);
      continue;
    }
    if (static_cast<unsigned char>(s.back()) < 0x80) break;
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t len = 1;
    int32_t cp = DecodeRune(s, start, len);
    if (start + len != s.size() || !unicodeSpace(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

std::string normalizeWhitespace(std::string_view text) {
  std::string collapsed;
  collapsed.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (mail::IsWsp(text[i])) {
      while (i + 1 < text.size() && mail::IsWsp(text[i + 1])) ++i;
      collapsed.push_back(' ');
    } else if (text[i] == '\n') {
      size_t run = 1;
      while (i + 1 < text.size() && text[i + 1] == '\n') ++i, ++run;
      collapsed.append(run >= 3 ? 2 : run, '\n');
    } else {
      collapsed.push_back(text[i]);
    }
  }
  std::string out;
  out.reserve(collapsed.size());
  std::string_view rest = collapsed;
  while (true) {
    size_t lf = rest.find('\n');
    out.append(trimSpace(rest.substr(0, lf)));
    if (lf == std::string_view::npos) break;
    out.push_back('\n');
    rest.remove_prefix(lf + 1);
  }
  return std::string(trimSpace(out));
}

std::string decodeHTMLEntities(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&nbsp;", " "},       {"&amp;", "&"},      {"&lt;", "<"},     {"&gt;", ">"},
      {"&quot;", "\""},      {"&apos;", "'"},     {"&#39;", "'"},    {"&mdash;", "\u2014"},
      {"&ndash;", "\u2013"}, {"&hellip;", "..."}, {"&copy;", "(c)"}, {"&reg;", "(R)"},
      {"&trade;", "(TM)"},
  };
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string named;
  named.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      named.append(text.substr(i));
      break;
    }
    named.append(text.substr(i, amp - i));
    i = amp;
    bool replaced = false;
    for (auto [entity, replacement] : kNamed) {
      if (text.substr(i, entity.size()) == entity) {
        named.append(replacement);
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) named.push_back(text[i++]);
  }
  // Decimal references, after the named ones.
  std::string out;
  out.reserve(named.size());
  for (size_t i = 0; i < named.size();) {
    if (named.compare(i, 2, "&#") != 0) {
      out.push_back(named[i++]);
      continue;
    }
    size_t j = i + 2;
    while (j < named.size() && named[j] >= '0' && named[j] <= '9') ++j;
    if (j == i + 2 || j >= named.size() || named[j] != ';') {
      out.push_back(named[i++]);
      continue;
    }
    std::string_view digits = std::string_view(named).substr(i + 2, j - i - 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    int64_t value = 0;
    if (digits.size() <= 6) {
      for (char c : digits) value = value * 10 + (c - '0');
    } else {
      value = -1;  // far beyond any code point it could stand for
    }
    if (value >= 1 && value <= 65535) {
      AppendRune(out, value >= 0xD800 && value <= 0xDFFF ? 0xFFFD : int32_t(value));
    } else {
      out.append(named, i, j + 1 - i);
    }
    i = j + 1;
  }
  return out;
}

std::string stripHTMLTagsRegex(std::string_view html) {
  static const RE2 script(R"((?i)<script[^>]*>[\s\S]*?</script>)", latin1());
  static const RE2 style(R"((?i)<style[^>]*>[\s\S]*?</style>)", latin1());
  static const RE2 block(R"((?i)<(br|p|div|li|tr|h[1-6])[^>]*>)", latin1());
  static const RE2 tag(R"(<[^>]*>)", latin1());
  std::string s(html);
  RE2::GlobalReplace(&s, script, "");
  RE2::GlobalReplace(&s, style, "");
  RE2::GlobalReplace(&s, block, "\n");
  RE2::GlobalReplace(&s, tag, "");
  return normalizeWhitespace(decodeHTMLEntities(s));
}

std::string stripHTMLTags(std::string_view html) {
  if (estimateDepth(html, 2 * kMaxOpenElements) > 2 * kMaxOpenElements) {
    return stripHTMLTagsRegex(html);
  }
  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::Allocate;
  options.deallocator = &Arena::Deallocate;
  options.userdata = &arena;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (output == nullptr || output->document == nullptr) return stripHTMLTagsRegex(html);
  std::string text;
  text.reserve(html.size() / 2);
  if (!extractText(output->document, text)) return stripHTMLTagsRegex(html);
  return normalizeWhitespace(text);
}

}  // namespace tavro::search
