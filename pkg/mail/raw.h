// Byte-exact views of a stored message, for serving header and body sections as they
// were received: nothing is decoded, unfolded or copied.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavro::mail {

struct RawSplit {
  std::string_view header;  // up to and including the empty line that ends it
  std::string_view body;
};

// The header ends at the first CR LF CR LF anywhere in the bytes, else at the first LF LF;
// with neither, all the bytes are header and the body is empty.
RawSplit SplitHeaderBody(std::string_view bytes);

struct RawField {
  std::string_view name;  // text before the first ":" (the whole line without one), trimmed
  std::string_view raw;   // the field's lines with their own line ends
};

// Fields of a header block: continuation lines (leading space or tab) join the field
// before them (dropped before the first field); the first empty line ends the block.
std::vector<RawField> ParseRawFields(std::string_view header);

// The first field of the name (letter case ignored): its text after the first ":", with
// CR LF pairs and then lone LFs removed, trimmed; empty when absent.
std::string RawFieldValue(std::string_view header, std::string_view name);

// Cuts a body at every occurrence of "--" + boundary, drops the preamble, stops at a piece
// that begins with "--" (the closing delimiter), and trims one line end from both ends of
// every other piece.
std::vector<std::string_view> SplitMultipartRaw(std::string_view body, std::string_view boundary);

}  // namespace tavro::mail
