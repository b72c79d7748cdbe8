# Helpers shared by every package folder.
#
#   tavro_library(NAME tavro_base DEPS ... [SOURCES ...])
#     One static library per folder. Without SOURCES it takes every *.cpp of the folder
#     except *_test.cpp and *_bench.cpp.
#   tavro_test(NAME base_test DEPS ... [SOURCES ...] [LABELS ...])
#     One GoogleTest program registered with CTest. Without SOURCES it takes every
#     *_test.cpp of the folder.

set(TAVRO_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# g++ 12 reports std::string concatenations as overlapping copies once optimised (GCC bug
# 105329), which would stop every Release build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TAVRO_WARNINGS -Wno-restrict)
endif()
# clang reports libstdc++ 12's own use of std::get_temporary_buffer, which
# C++23 deprecates, inside std::stable_sort.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND TAVRO_WARNINGS -Wno-deprecated-declarations)
  # Checks the lock annotations of base/thread_annotations.h.
  list(APPEND TAVRO_WARNINGS -Wthread-safety)
endif()

# A unity build compiles the sources of a library a batch at a time in one translation unit,
# so that the headers they share (the data-access layer, the protocol engine, the JSON and
# formatting libraries) are parsed and their templates instantiated once per batch instead of
# once per file. scripts/tidy turns it off: clang-tidy reads each source file on its own.
option(TAVRO_UNITY "Compile each library's sources in batches (unity build)" ON)
set(TAVRO_UNITY_BATCH 8 CACHE STRING "Source files per unity translation unit")
# Sources compiled on their own in a unity build: their file-local names clash with a
# neighbour's in the same library, in one batching or another (a clash shows as a
# redefinition or an ambiguous call in a Unity/unity_<n>_cxx.cxx; name the file here or
# rename the name; a class with a base of a file-local type is another such clash). Generated
# sources are always compiled on their own.
set(TAVRO_UNITY_SKIP
  imapproto/imapserver/cmd_fetch.cpp
  imapproto/imapserver/cmd_mailbox.cpp
  imapproto/imapserver/cmd_select.cpp
  imapproto/imapserver/cmd_store.cpp
  internal/config/loader.cpp
  internal/imap/mailbox_ops.cpp
  pkg/ent/typeinfo.cpp
  pkg/mail/media_type.cpp
  tests/support/test_db.cpp
)

function(tavro_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER ARG_SOURCES EXCLUDE REGEX "_(test|bench)\\.cpp$")
  endif()
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  if(TAVRO_UNITY)
    # The comment keeps clang-tidy's check of included .cpp files quiet about the batch
    # files themselves (scripts/tidy reads the batches of a unity build).
    set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${TAVRO_UNITY_BATCH}
      UNITY_BUILD_CODE_BEFORE_INCLUDE "// NOLINTNEXTLINE(bugprone-suspicious-include)")
    foreach(src IN LISTS ARG_SOURCES)
      cmake_path(ABSOLUTE_PATH src NORMALIZE)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${src}" NORMALIZE generated)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
      if(generated OR rel IN_LIST TAVRO_UNITY_SKIP)
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  target_compile_options(${ARG_NAME} PRIVATE ${TAVRO_WARNINGS})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(tavro_test)
  if(NOT TAVRO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${TAVRO_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

#   tavro_bench(NAME decoder_bench SOURCES decoder_bench.cpp DEPS ...)
#     One Google Benchmark program under bench/ (never run by the tests).
function(tavro_bench)
  if(NOT TAVRO_BUILD_BENCH OR NOT TARGET benchmark::benchmark)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${TAVRO_WARNINGS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
