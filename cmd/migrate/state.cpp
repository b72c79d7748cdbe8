/*
 * Keeps the progress of a migration in a JSON file, so that it can be loaded again. SaveState
 * encodes the state and swaps it in through a temporary file; LoadState reads the file and passes
 * its text to DecodeState. StateTime carries seconds, nanoseconds and a zone offset between the
 * system clock and the RFC 3339 text in the file.
 */
#include "cmd/migrate/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/quote.h"
#include "internal/storage/storage.h"

namespace tavro::migratetool {

// Takes the offset of the local time zone at that very instant, so summer and winter times differ.
// If the conversion fails, the offset keeps its default.
StateTime StateTime::FromSys(SysTime t) {
  StateTime st;
  int64_t ns = t.time_since_epoch().count();
  // Rounding down keeps the nanoseconds from 0 to 999999999 before 1970 too: -1 ns becomes second
  // -1 and 999999999 ns.
  st.seconds_ = FloorDiv(ns, 1000000000);
  st.nanos_ = static_cast<int32_t>(ns - st.seconds_ * 1000000000);
  std::time_t secs = static_cast<std::time_t>(st.seconds_);
  std::tm tm{};
  if (localtime_r(&secs, &tm) != nullptr) st.offset_ = static_cast<int32_t>(tm.tm_gmtoff);
  return st;
}

Result<StateTime> StateTime::Parse(std::string_view s) {
  auto t = ParseRFC3339Time(s);
  if (!t) return Fail(t.error());
  StateTime st;
  st.seconds_ = t->unix_seconds;
  st.nanos_ = t->nanos;
  st.offset_ = t->offset_seconds;
  return st;
}

bool StateTime::IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }

std::string StateTime::Format() const {
  // The offset is added first, so the date can change: second 0 at offset -3600 is -3600, which is
  // day -1 with 82800 left, or 1969-12-31T23:00:00-01:00.
  int64_t local = seconds_ + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  int m, d;
  CivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, rem / 3600,
                                rem / 60 % 60, rem % 60);
  if (nanos_ != 0) {
    // Padding to nine digits keeps the leading zeros, and the trailing ones are cut: 120000000
    // gives .12. The value is not 0, so the cutting stops at a digit.
    std::string frac = fmt::format("{:09d}", nanos_);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_ == 0) {
    out += "Z";
  } else {
    // The sign is printed separately, because dividing a negative offset would put a minus into
    // both parts: -19800 gives -05:30.
    int32_t off = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

std::string EncodeState(const MigrationState& state) {
  nlohmann::ordered_json j;
  j["tenant_name"] = state.tenant_name;
  j["last_user_email"] = state.last_user_email;
  j["last_mailbox_path"] = state.last_mailbox_path;
  j["last_uid"] = state.last_uid;
  j["last_sync_time"] = state.last_sync_time.Format();
  // An empty list is written as null, which DecodeState skips, so it comes back empty.
  if (state.completed_users.empty()) {
    j["completed_users"] = nullptr;
  } else {
    j["completed_users"] = state.completed_users;
  }
  // Bytes that are not valid UTF-8 are replaced; the library's default would throw on them.
  std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // The three characters occur only inside texts, so the whole encoding can be rewritten.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The escapes stand for the same characters in JSON, so parsing gives the original text back.
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

std::string lowerKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Error typeError(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return Errorf("json: cannot decode {} value into field {} of type {}", v.type_name(), key, want);
}

Error decodeText(std::string_view key, const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return typeError(key, v, "string");
  out = v.get<std::string>();
  return Error();
}

}  // namespace

// Matches keys without regard to case, ignores unknown ones and leaves the default where a key is
// absent or null. The first value of a wrong type rejects the whole document.
Result<MigrationState> DecodeState(std::string_view json) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("json: {}", e.what()));
  }
  MigrationState st;
  if (j.is_null()) return st;
  if (!j.is_object()) return Fail(typeError("state", j, "object"));
  for (const auto& [raw_key, v] : j.items()) {
    if (v.is_null()) continue;
    // Keys are visited in byte order, with capitals first, so of Last_UID and last_uid the
    // lower-case one is applied last and wins.
    std::string key = lowerKey(raw_key);
    Error err;
    if (key == "tenant_name") {
      err = decodeText(key, v, st.tenant_name);
    } else if (key == "last_user_email") {
      err = decodeText(key, v, st.last_user_email);
    } else if (key == "last_mailbox_path") {
      err = decodeText(key, v, st.last_mailbox_path);
    } else if (key == "last_uid") {
      // An unsigned value above the int64 maximum, such as 9223372036854775808, would turn
      // negative when converted. A number written as 5.0 is refused as well.
      if (!v.is_number_integer() ||
          (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
        err = typeError(key, v, "int64");
      } else {
        st.last_uid = v.get<int64_t>();
      }
    } else if (key == "last_sync_time") {
      std::string text;
      err = decodeText(key, v, text);
      if (!err) {
        auto t = StateTime::Parse(text);
        if (t) {
          st.last_sync_time = *t;
        } else {
          err = t.error();
        }
      }
    } else if (key == "completed_users") {
      if (!v.is_array()) {
        err = typeError(key, v, "list of strings");
      } else {
        // Cleared so that a second spelling of the key replaces the list instead of extending it.
        st.completed_users.clear();
        for (const auto& item : v) {
          if (!item.is_string()) {
            err = typeError(key, item, "string");
            break;
          }
          st.completed_users.push_back(item.get<std::string>());
        }
      }
    }
    if (err) return Fail(err);
  }
  return st;
}

namespace {

Error pathError(std::string op, std::string path, int err) {
  return Error::Make<storage::PathError>(std::move(op), std::move(path), err);
}

}  // namespace

// A file that cannot be opened gives a PathError with the system's error number. An empty file
// opens but then fails as invalid JSON; it does not count as a fresh state.
Result<MigrationState> LoadState(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(pathError("open", path, errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(pathError("read", path, errno));
  return DecodeState(buf.str());
}

// The target is replaced only by the final rename, so a failure before it leaves the previous
// state readable. The temporary name is fixed, so two saves to one path must not overlap.
Error SaveState(const std::string& path, const MigrationState& state) {
  std::string data = EncodeState(state);
  std::string tmp = path + ".tmp";
  // Truncation discards what an interrupted save may have left behind, and a newly created file is
  // accessible to its owner alone.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", tmp, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return pathError("write", tmp, e);
    }
    // A write may take fewer bytes than offered; the loop goes on from there.
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so a crash leaves the old file or the whole new one.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return pathError("sync", tmp, e);
  }
  if (::close(fd) != 0) return pathError("close", tmp, errno);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return pathError("rename", tmp + " " + path, errno);
  }
  return Error();
}

}  // namespace tavro::migratetool
