// Visible text of HTML bodies.
#pragma once

#include <string>
#include <string_view>

namespace tavro::search {

// Most elements open at once that the HTML parser accepts; deeper documents take the
// regular-expression path.
inline constexpr int kMaxOpenElements = 512;

// Parses the document with an HTML5 parser and writes its text: head, link, meta, style
// and script elements are skipped, p, br, div, h1-h6, li and tr start a new line and all
// of these but br end one; the result goes through normalizeWhitespace. A document the
// parser refuses (too deep) goes through stripHTMLTagsRegex instead. The parser's tree is
// kept in an arena and released in one step, never by walking it.
std::string stripHTMLTags(std::string_view html);

// Tag removal by regular expressions: script and style elements go, block tags become
// line feeds, other tags vanish, then decodeHTMLEntities and normalizeWhitespace.
std::string stripHTMLTagsRegex(std::string_view html);

// Thirteen named entities, then decimal references "&#N;" for N from 1 to 65535
// (surrogates give U+FFFD); everything else stays as written.
std::string decodeHTMLEntities(std::string_view text);

// Runs of spaces and tabs become one space, runs of three or more line feeds two, every
// line is trimmed, and so is the whole.
std::string normalizeWhitespace(std::string_view text);

}  // namespace tavro::search
