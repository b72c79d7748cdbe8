/*
 * Converts between raw bytes and the two mail transfer encodings. Both decoders build the output
 * in a string and test its size against the limit as they go, where a limit of zero means none.
 * Base64 is gathered in groups of four characters, while quoted-printable is handled line by line,
 * because blanks and "=" at a line's end have a meaning of their own.
 */
#include "pkg/mail/codec.h"

#include <array>

#include "pkg/mail/text.h"

namespace tavro::mail {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time from the alphabet. Every other byte maps to -1, "=" included, so pads must
// be handled before the look-up.
constexpr std::array<int8_t, 256> kDecodeTable = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
  return t;
}();

Error illegalBase64(size_t pos) { return Errorf("illegal base64 data at input byte {}", pos); }

}  // namespace

Result<std::string> DecodeBase64(std::string_view in, size_t limit) {
  std::string out;
  out.reserve((limit > 0 ? std::min(limit, in.size()) : in.size()) / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0;     // sextets in the current quantum
  int pads = 0;  // pad characters seen
  auto full = [&] { return limit > 0 && out.size() >= limit; };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (pads > 0) {
      // Only the second pad of "xx==" may follow a pad.
      if (c == '=' && n == 2 && pads == 1) {
        pads = 2;
        continue;
      }
      return Fail(illegalBase64(i));
    }
    if (c == '=') {
      if (n < 2) return Fail(illegalBase64(i));
      pads = 1;
      // With two sextets the low 4 bits are filler, with three the low 2. "TQ==" gathers 19 and
      // 16, which is 1232, and 1232 >> 4 is 77, the letter M.
      if (n == 2) {
        out.push_back(char(acc >> 4));
      } else {
        out.push_back(char(acc >> 10));
        if (!full()) out.push_back(char((acc >> 2) & 0xff));
      }
      if (full()) break;
      continue;
    }
    int8_t v = kDecodeTable[static_cast<unsigned char>(c)];
    if (v < 0) return Fail(illegalBase64(i));
    acc = (acc << 6) | uint32_t(v);
    if (++n == 4) {
      out.push_back(char((acc >> 16) & 0xff));
      if (!full()) out.push_back(char((acc >> 8) & 0xff));
      if (!full()) out.push_back(char(acc & 0xff));
      acc = 0;
      n = 0;
      if (full()) break;
    }
  }
  // Input may end only on a complete group. The check is skipped once the limit is reached,
  // because decoding then stopped early and the rest was never read.
  if (!full()) {
    if (pads == 1 && n == 2) return Fail(illegalBase64(in.size()));  // "xx=" lacks a pad
    if (pads == 0 && n != 0) return Fail(illegalBase64(in.size()));
  }
  if (limit > 0 && out.size() > limit) out.resize(limit);
  return out;
}

std::string EncodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v =
        (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte gives two characters and two pads, two bytes give three and one pad: "M"
  // becomes "TQ==".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> DecodeQuotedPrintable(std::string_view in, size_t limit) {
  std::string out;
  out.reserve(limit > 0 ? std::min(limit, in.size()) : in.size());
  size_t pos = 0;
  while (pos < in.size() && (limit == 0 || out.size() < limit)) {
    size_t lf = in.find('\n', pos);
    bool has_lf = lf != std::string_view::npos;
    size_t line_end = has_lf ? lf : in.size();
    std::string_view line = in.substr(pos, line_end - pos);
    std::string_view ending = has_lf ? std::string_view("\n") : std::string_view();
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      // The line end is kept as written, CRLF or bare LF. A final CR without LF is dropped.
      if (has_lf) ending = "\r\n";
    }
    // Blanks before the line end are transport padding.
    while (!line.empty() && IsWsp(line.back())) line.remove_suffix(1);
    // Tested after the blanks are gone, so "= " at a line end still joins the lines.
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);
    for (size_t i = 0; i < line.size() && (limit == 0 || out.size() < limit); ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      if (c == '=') {
        // The digits must lie on the same line; -1 stands for a missing one, and the "=" is then
        // copied as it is.
        int hi = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
        int lo = i + 2 < line.size() ? HexValue(line[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
          out.push_back(char(hi * 16 + lo));
          i += 2;
          continue;
        }
        out.push_back('=');
        continue;
      }
      if (c < 0x20 && c != '\t' && c != '\r') {
        return Fail(Errorf("quoted-printable: unexpected control byte {:#04x}", c));
      }
      out.push_back(char(c));
    }
    if (!soft) out.append(ending);
    pos = has_lf ? lf + 1 : in.size();
  }
  // The line ending is appended without a limit check, so "abc" plus CRLF under a limit of 4
  // reaches 5 bytes and is cut here.
  if (limit > 0 && out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace tavro::mail
