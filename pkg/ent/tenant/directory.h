// Printed forms of the directory record types' items, kept under their former names: the
// record types themselves are generated from their .def tables (pkg/ent/gen).
#pragma once

#include <string>

#include "pkg/ent/gen/ops.h"

namespace tavro::ent::directory {

// Times like asctime without its newline (UTC).
inline std::string FormatTime(SysTime t) { return gen::AscTime(t); }
// JSON maps as "map[k:v ...]" in key order ("map[]" when absent or empty).
inline std::string FormatMap(const Json& m) { return gen::FormatMap(m); }

}  // namespace tavro::ent::directory
