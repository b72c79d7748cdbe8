// The configuration record of tavro-server.
//
// `Config` holds twelve sections, each a plain record; config_fields.def lists every
// field with its file key in declaration order. A default-constructed record holds zero
// values: the defaults of the server come from the loader (loader.h), which fills a fresh
// record from the command line, the environment and the file.
//
// VisitFields(record, visitor) calls visitor(key, field) for each field in order; nested
// records and lists of records are passed as such, so visitors recurse with VisitFields.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"

namespace tavro::config {

using tavro::Duration;
using StringList = std::vector<std::string>;

#define CONFIG_RECORD(T) struct T {
#define CONFIG_FIELD(T, Type, Name, Key) Type Name{};
#define CONFIG_END(T)                        \
  bool operator==(const T&) const = default; \
  }                                          \
  ;
#include "internal/config/config_fields.def"
#undef CONFIG_RECORD
#undef CONFIG_FIELD
#undef CONFIG_END

// NOLINTBEGIN(bugprone-macro-parentheses): T names a record type and stands as a type in a
// declaration, where parentheses would not compile.
#define CONFIG_RECORD(T)   \
  template <class Visitor> \
  void VisitFields(T& r, Visitor&& v) {
// NOLINTEND(bugprone-macro-parentheses)
#define CONFIG_FIELD(T, Type, Name, Key) v(Key, r.Name);
#define CONFIG_END(T) }
#include "internal/config/config_fields.def"
#undef CONFIG_RECORD

#define CONFIG_RECORD(T)   \
  template <class Visitor> \
  void VisitFields(const T& r, Visitor&& v) {
#include "internal/config/config_fields.def"
#undef CONFIG_RECORD
#undef CONFIG_FIELD
#undef CONFIG_END

// Every key of the record (nested keys dotted, "server.read_timeout") with its value as
// text, in declaration order: durations as duration texts, booleans "true"/"false",
// lists as "[a,b]", a list of records as the flattened pairs of each element in braces.
std::vector<std::pair<std::string, std::string>> Flatten(const Config& c);

// The keys whose values differ between two records, in declaration order.
std::vector<std::string> ChangedKeys(const Config& before, const Config& after);

// The keys that have an environment variable: every key whose value is not a list.
std::vector<std::string> ScalarKeys();

// "TAVRO_" + the key upper-cased with "." and "-" turned into "_".
std::string EnvVarName(std::string_view key);

}  // namespace tavro::config
