// Body sections of FETCH cut out of the raw bytes of a stored message.
//
// No charset is decoded and no transfer encoding undone. Numbered parts are found level by
// level as the body structure numbers them (search::ParseEntity, search::ChildParts):
// multipart bodies split at their delimiter lines, message/rfc822 parts entered, and the
// body of a message that is not multipart is its part 1. Every result is a view into the
// input, except a filtered header, which is built in a buffer the caller owns. Malformed
// input never fails: a missing empty line makes the whole input a header, a missing closing
// delimiter keeps every piece, an out-of-range partial offset gives empty bytes. The errors
// are those of part paths that do not lead to a part.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "imapproto/message.h"

namespace tavro::imap {

// One field of a header block.
struct HeaderField {
  std::string name;  // text before the first ":", trimmed
  std::string raw;   // the first line and its continuation lines, each with its line end
};

// Header and body of a message or part: the header runs up to and including the first
// CR LF CR LF (else the first LF LF; else it is everything and the body is empty).
std::pair<std::string_view, std::string_view> splitHeaderBody(std::string_view raw);

// The fields of a header block, in order, up to its first empty line.
std::vector<HeaderField> parseHeaderFields(std::string_view header);

// The header block with only the wanted fields (names compared without case), or, with no
// wanted names, without the unwanted ones, then CR LF. Both lists empty: the header as is.
std::string filterHeaderFields(std::string_view header, const std::vector<std::string>& wanted,
                               const std::vector<std::string>& unwanted);

// The unfolded value of the first field of that name (without case), trimmed; "" when absent.
std::string headerValue(std::string_view header, std::string_view name);

// The boundary parameter of the header's Content-Type.
// Errors: "no Content-Type header", "parse Content-Type: %w",
// "not a multipart body (no boundary)".
Result<std::string> contentTypeBoundary(std::string_view header);

// The parts of a multipart body (each its MIME header, empty line and content), numbered
// from 1 in order: the preamble is dropped and the closing delimiter ends the list.
std::vector<std::string_view> splitMultipart(std::string_view body, std::string_view boundary);

// The numbered part (with its own MIME header) a part path leads to.
// Errors: "body part %v: not a multipart body (no boundary)" ("[1 2]": a number below a
// part that has no parts), "body part %d not found (%d parts available)".
Result<std::string_view> extractPart(std::string_view raw, const std::vector<int>& part);

// The bytes of one FETCH body-section item. `buffer` holds the result when it is not a view
// into raw (HEADER.FIELDS and HEADER.FIELDS.NOT); the view is valid while both live.
Result<std::string_view> extractBodySection(std::string_view raw,
                                            const imapproto::FetchItemBodySection& item,
                                            std::string& buffer);

}  // namespace tavro::imap
