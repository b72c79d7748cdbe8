// The IMAP wire values fed one text: mailbox names in modified UTF-7 and in escaped UTF-8,
// number sets, the date-time and date texts of APPEND and SEARCH, and the command decoder's
// argument readers given the text as a literal and as a quoted string.
//
// Properties: nothing crashes or trips a sanitizer; a name decodes back to what was encoded
// (either coding); a decoded name encodes to a text that decodes to it again; a parsed
// number set keeps its invariants (sorted, merged, "*" only at the end) and reads back
// equal from its own text; whatever an argument reader makes of its argument, skipping the
// rest of the command leaves exactly the next command line (no byte of the argument or of
// its line is ever read as a command).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "imapproto/internal/canonical.h"
#include "imapproto/internal/imapnum/numset.h"
#include "imapproto/internal/imapwire/decoder.h"
#include "imapproto/internal/imapwire/memstream.h"
#include "imapproto/internal/utf7/utf7.h"
#include "tests/fuzz/fuzz_check.h"

namespace tavro::fuzz {
namespace {

void Names(std::string_view text) {
  if (IsStorableUtf8(text)) {
    auto back = utf7::Decode(utf7::Encode(text));
    FUZZ_CHECK(back && *back == text);
    auto unescaped = utf7::FromUTF8(utf7::ToUTF8(text));
    FUZZ_CHECK(unescaped && *unescaped == text);
  }
  if (auto name = utf7::Decode(text)) {
    std::string no_nul = *name;
    std::replace(no_nul.begin(), no_nul.end(), '\0', ' ');
    FUZZ_CHECK(IsStorableUtf8(no_nul));  // well-formed UTF-8 (NUL aside)
    auto again = utf7::Decode(utf7::Encode(*name));
    FUZZ_CHECK(again && *again == *name);
  }
  (void)utf7::FromUTF8(text);
}

void NumSet(std::string_view text) {
  auto set = imapnum::ParseSet(text);
  if (!set) return;
  const auto& r = set->Ranges();
  for (size_t i = 0; i < r.size(); ++i) {
    bool star = r[i].Stop == 0;
    FUZZ_CHECK(!star || i + 1 == r.size());  // only the last range ends in "*"
    FUZZ_CHECK(star || r[i].Start != 0);
    FUZZ_CHECK(star || r[i].Start <= r[i].Stop);
    if (i > 0 && r[i].Start != 0) {
      // Sorted, neither overlapping nor touching (a bare "*" comes last).
      FUZZ_CHECK(r[i - 1].Stop + 1 < r[i].Start);
    }
  }
  auto back = imapnum::ParseSet(set->String());
  FUZZ_CHECK(back && *back == *set);
}

void Arguments(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted += "\"";
  const std::string forms[] = {"{" + std::to_string(text.size()) + "+}\r\n" + std::string(text),
                               "{" + std::to_string(text.size()) + "}\r\n" + std::string(text),
                               quoted};
  for (int reader = 0; reader < 5; ++reader) {
    for (const std::string& form : forms) {
      // A quoted string ends at a line end in the text: only literals carry any byte.
      if (form[0] == '"' && text.find_first_of("\r\n") != std::string_view::npos) continue;
      imapwire::MemStream stream(form + " pwn CREATE pwned\r\nNEXT\r\n", 7);
      imapwire::BufReader br(&stream, 64);
      imapwire::Decoder dec(&br, imapwire::ConnSide::kServer);
      dec.MaxSize = 51200;
      dec.CheckBufferedLiteralFunc = [](int64_t, bool) { return Error(); };
      std::string out;
      switch (reader) {
        case 0:
          (void)dec.ExpectMailbox(&out);
          break;
        case 1:
          (void)dec.ExpectAString(&out);
          break;
        case 2:
          (void)dec.ExpectNString(&out);
          break;
        case 3:
          (void)dec.DiscardValue();
          break;
        default:
          (void)dec.ExpectString(&out);
          break;
      }
      bool too_big = false;
      FUZZ_CHECK(dec.DiscardCommand(1 << 20, &too_big));
      std::string rest(br.Buffered());
      char buf[64];
      for (auto n = stream.Read(buf, sizeof buf); n && *n > 0; n = stream.Read(buf, sizeof buf)) {
        rest.append(buf, *n);
      }
      FUZZ_CHECK(rest == "NEXT\r\n");
    }
  }
}

}  // namespace
}  // namespace tavro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavro;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::Names(text);
  fuzz::NumSet(text);
  if (text.size() <= 4096) fuzz::Arguments(text);
  (void)imapproto::internal::ParseDateTime(text);
  (void)imapproto::internal::ParseDate(text);
  (void)imapproto::internal::canonicalFlag(text);
  (void)imapproto::internal::canonicalCap(text);
  return 0;
}
