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

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

StateTime StateTime::FromSys(SysTime t) {
  StateTime st;
  int64_t ns = t.time_since_epoch().count();
  st.seconds_ = floorDiv(ns, 1000000000);
  st.nanos_ = static_cast<int32_t>(ns - st.seconds_ * 1000000000);
  std::time_t secs = static_cast<std::time_t>(st.seconds_);
  std::tm tm{};
  if (localtime_r(&secs, &tm) != nullptr) st.offset_ = static_cast<int32_t>(tm.tm_gmtoff);
  return st;
}

Result<StateTime> StateTime::Parse(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time {}: invalid RFC 3339 time", Quote(s))); };
  int y, mo, d, h, mi, sec;
  if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start >= 9) return bad();
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  StateTime st;
  st.seconds_ = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  st.nanos_ = nanos;
  st.offset_ = offset;
  return st;
}

bool StateTime::IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }

std::string StateTime::Format() const {
  int64_t local = seconds_ + offset_;
  int64_t days = floorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  int m, d;
  civilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, rem / 3600,
                                rem / 60 % 60, rem % 60);
  if (nanos_ != 0) {
    std::string frac = fmt::format("{:09d}", nanos_);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_ == 0) {
    out += "Z";
  } else {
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
  if (state.completed_users.empty()) {
    j["completed_users"] = nullptr;
  } else {
    j["completed_users"] = state.completed_users;
  }
  std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // The three characters occur only inside texts, so the whole encoding can be rewritten.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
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
    std::string key = lowerKey(raw_key);
    Error err;
    if (key == "tenant_name") {
      err = decodeText(key, v, st.tenant_name);
    } else if (key == "last_user_email") {
      err = decodeText(key, v, st.last_user_email);
    } else if (key == "last_mailbox_path") {
      err = decodeText(key, v, st.last_mailbox_path);
    } else if (key == "last_uid") {
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        err = typeError(key, v, "int64");
      } else if (!v.is_number_integer()) {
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

Result<MigrationState> LoadState(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(pathError("open", path, errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(pathError("read", path, errno));
  return DecodeState(buf.str());
}

Error SaveState(const std::string& path, const MigrationState& state) {
  std::string data = EncodeState(state);
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", tmp, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return pathError("write", tmp, e);
    }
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
