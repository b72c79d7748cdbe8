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
//
// FETCH does not read a message file whole: locateBodySection finds where a section's bytes
// lie in the file (parsing a read-only view of it only when a part path or a header
// specifier asks for it, and dropping the view before the bytes are sent), and
// SectionReader gives those bytes in chunks, reading only the section's range.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "imapproto/message.h"
#include "internal/storage/storage.h"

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

// The range a partial item <offset.size> leaves of len bytes: (offset, size), empty when the
// offset is at or past the end; nullopt keeps them all.
std::pair<int64_t, int64_t> partialRange(int64_t len,
                                         const std::optional<imapproto::SectionPartial>& partial);

// Where the bytes of one body-section item are: a range of the message file, or, for
// HEADER.FIELDS and HEADER.FIELDS.NOT, bytes built from the header. The partial range is
// applied.
struct SectionBytes {
  int64_t offset = 0;  // in the file; unused when built
  int64_t size = 0;
  std::optional<std::string> built;
};

// Locates the item in an opened message file: the whole message (and any partial range of
// it) without reading the file, every other section by parsing the file's view, which is
// dropped again. nullopt: a part the message does not have (answered NIL). Errors: the
// file's view could not be made.
Result<std::optional<SectionBytes>> locateBodySection(storage::File& file,
                                                      const imapproto::FetchItemBodySection& item);

// The bytes of a located section in chunks: a range is read from the file as it is asked
// for, so a reader holds no more than the caller's buffer.
class SectionReader {
 public:
  SectionReader(storage::File& file, SectionBytes section)
      : file_(file), section_(std::move(section)) {}
  // The section's size in bytes, known before any is read.
  int64_t Size() const { return section_.size; }
  // Up to len bytes; 0 at the end. A file that ends before the range does: "message file
  // ended <n> bytes early".
  Result<size_t> Read(char* buf, size_t len);

 private:
  storage::File& file_;
  SectionBytes section_;
  int64_t done_ = 0;
};

}  // namespace tavro::imap
