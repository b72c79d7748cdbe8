// The contract of a literal handed to the backend (an APPEND message, a FETCH literal).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace tavro::imapproto {

class LiteralReader {
 public:
  virtual ~LiteralReader() = default;
  // Reads up to len bytes; 0 means the literal ended. A literal cut short by the end of the
  // connection fails with "unexpected EOF" instead of ending normally.
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
  // The announced size in bytes.
  virtual int64_t Size() const = 0;
};

}  // namespace tavro::imapproto
