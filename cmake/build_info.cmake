# Writes OUT (a C++ source defining BuildTime and BuildCommit) from the git checkout at
# SRC. The file is rewritten only when the commit changes, so that a rebuild of the same
# sources recompiles nothing; the time is that of the first build of the commit. COMMIT
# and TIME, when not "unknown", are used as given (a packager's build).
set(commit "${COMMIT}")
if(commit STREQUAL "" OR commit STREQUAL "unknown")
  set(commit "unknown")
  find_program(GIT git)
  if(GIT)
    execute_process(COMMAND ${GIT} -C ${SRC} rev-parse --short=12 HEAD
      OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND head)
      set(commit "${head}")
      execute_process(COMMAND ${GIT} -C ${SRC} status --porcelain --untracked-files=no
        OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0 AND NOT changes STREQUAL "")
        string(APPEND commit "-dirty")
      endif()
    endif()
  endif()
endif()
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(old MATCHES "BuildCommit\\(\\) { return \"([^\"]*)\"; }" AND CMAKE_MATCH_1 STREQUAL commit)
  return()
endif()
set(time "${TIME}")
if(time STREQUAL "" OR time STREQUAL "unknown")
  string(TIMESTAMP time "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()
file(WRITE ${OUT} "// Written by cmake/build_info.cmake at build time.
#include \"cmd/server/build_info.h\"

namespace tavro::servercmd {
const char* BuildTime() { return \"${time}\"; }
const char* BuildCommit() { return \"${commit}\"; }
}  // namespace tavro::servercmd
")
