// When and from which commit tavro-server was built, as the build recorded it.
#pragma once

namespace tavro::servercmd {

// UTC time of the build of this commit ("2026-12-15T22:40:00Z"), or "unknown".
const char* BuildTime();
// The abbreviated commit the sources were built from, "-dirty" appended when they held
// uncommitted changes, or "unknown" outside a git checkout.
const char* BuildCommit();

}  // namespace tavro::servercmd
