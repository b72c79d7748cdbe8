// What a backend's List uses: the writer of LIST and LSUB lines, and the mailbox-name
// pattern test with the IMAP wildcards.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "imapproto/imapproto.h"

namespace tavro::imapserver {

class Conn;

// Made per LIST or LSUB command and valid only during the backend's List call. Each call
// writes one line as a response block of its own (two for LIST-STATUS).
class ListWriter {
 public:
  // options absent: the LSUB form.
  ListWriter(Conn* conn, std::optional<imapproto::ListOptions> options)
      : conn_(conn), options_(options) {}
  virtual ~ListWriter() = default;
  ListWriter(const ListWriter&) = delete;
  ListWriter& operator=(const ListWriter&) = delete;

  // The LSUB line, or the LIST line followed, when the command asked RETURN (STATUS ...)
  // and the data carries a status, by the STATUS line of the requested items.
  virtual Error WriteList(const imapproto::ListData& data);

 private:
  Conn* conn_;
  std::optional<imapproto::ListOptions> options_;
};

// Whether the mailbox name matches the pattern under the reference. "*" matches any run of
// characters, "%" any run without the delimiter (with delimiter 0, any run). A pattern that
// begins with the delimiter ignores the reference; otherwise the reference (with the
// delimiter appended when missing) must begin the name. Bytes compare exactly. Runs in time
// proportional to the name's length times the pattern's over 64, without backtracking.
bool MatchList(std::string_view name, char delim, std::string_view reference,
               std::string_view pattern);

}  // namespace tavro::imapserver
