/*
 * Turns bytes in a named character set into UTF-8 by way of ICU's UTF-16. A name is first resolved
 * to a converter name, then a converter is opened for that one call and closed when its owner goes
 * out of scope. The strict decoder reports failures, the lenient conversion wraps it and falls
 * back to the input bytes, and the sanitizer works on its own without ICU.
 */
#include "pkg/mail/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <climits>
#include <cstdint>
#include <memory>

#include "base/quote.h"
#include "pkg/mail/text.h"

namespace tavro::mail {
namespace {

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// The ICU converter name of an IANA-registered set, or null.
const char* canonicalName(const std::string& name) {
  if (name.empty()) return nullptr;
  // MIME is asked only when the IANA look-up finds nothing.
  for (const char* standard : {"IANA", "MIME"}) {
    UErrorCode err = U_ZERO_ERROR;
    const char* canonical = ucnv_getCanonicalName(name.c_str(), standard, &err);
    if (U_SUCCESS(err) && canonical != nullptr && *canonical != '\0') return canonical;
  }
  return nullptr;
}

// ICU by default puts a substitute character in place of bad input. The stop callback makes it
// report an error instead, which DecodeCharset needs to be able to fail on undecodable bytes.
ConverterPtr openStrict(const char* canonical) {
  UErrorCode err = U_ZERO_ERROR;
  ConverterPtr conv(ucnv_open(canonical, &err));
  if (U_FAILURE(err) || !conv) return nullptr;
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return nullptr;
  return conv;
}

}  // namespace

bool KnownCharset(std::string_view name) {
  const char* canonical = canonicalName(std::string(TrimAscii(name)));
  return canonical != nullptr && openStrict(canonical) != nullptr;
}

Result<std::string> DecodeCharset(std::string_view bytes, std::string_view name) {
  std::string key(TrimAscii(name));
  const char* canonical = canonicalName(key);
  if (canonical == nullptr) return Fail(Errorf("unknown charset {}", Quote(key)));
  ConverterPtr conv = openStrict(canonical);
  if (!conv) return Fail(Errorf("no decoder for charset {}", Quote(key)));
  // Comes after the name checks, so an unknown set fails even for empty input.
  if (bytes.empty()) return std::string();
  // ICU takes lengths as int32_t; this bound keeps the doubled buffer size below within that
  // range.
  if (bytes.size() > size_t(INT32_MAX) / 4) return Fail(Errorf("text too long to decode"));

  std::u16string wide;
  wide.resize(bytes.size() * 2 + 16);
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv.get(), wide.data(), int32_t(wide.size()), bytes.data(),
                            int32_t(bytes.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow n holds the full length needed, so the second try fits, with one unit to spare
    // for the terminator.
    wide.resize(size_t(n) + 1);
    err = U_ZERO_ERROR;
    ucnv_resetToUnicode(conv.get());
    n = ucnv_toUChars(conv.get(), wide.data(), int32_t(wide.size()), bytes.data(),
                      int32_t(bytes.size()), &err);
  }
  if (U_FAILURE(err)) {
    return Fail(Errorf("cannot decode text as {}: {}", Quote(key), u_errorName(err)));
  }
  std::string out;
  // One UTF-16 unit needs at most 3 bytes of UTF-8, and a surrogate pair needs 4 for its two
  // units, so this room suffices.
  out.resize(size_t(n) * 3 + 1);
  int32_t len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), int32_t(out.size()), &len, wide.data(), n, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) {
    return Fail(Errorf("cannot decode text as {}: {}", Quote(key), u_errorName(err)));
  }
  out.resize(size_t(len));
  return out;
}

std::string ConvertCharset(std::string_view bytes, std::string_view name) {
  std::string key = AsciiLowerCopy(TrimAscii(name));
  if (key.empty() || key == "utf-8" || key == "utf8" || key == "ascii" || key == "us-ascii") {
    return std::string(bytes);
  }
  if (key == "l1" || key == "latin1" || key == "latin-1") {
    key = "iso-8859-1";
  } else if (key == "cp1252") {
    key = "windows-1252";
  } else if (key == "latin9" || key == "latin-9") {
    key = "iso-8859-15";
  }
  auto decoded = DecodeCharset(bytes, key);
  if (!decoded) return std::string(bytes);
  return std::move(*decoded);
}

std::string SanitizeUtf8(std::string_view s) {
  if (ValidUtf8(s) && s.find('\0') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t cp = DecodeRune(s, i, len);
    // Zero is a NUL and a negative value an invalid sequence; both become U+FFFD, so "a", NUL, "b"
    // grows from 3 bytes to 5.
    if (cp <= 0) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace tavro::mail
