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

# A unity build compiles the sources of a library or test program a batch at a time in one
# translation unit, so that the headers they share (the data-access layer, the protocol
# engine, GoogleTest, the JSON and formatting libraries) are parsed and their templates
# instantiated once per batch instead of once per file. scripts/tidy reads the batches of
# such a build made with TAVRO_TIDY (see tavro_tidy_program), or, for a few folders, each
# source file on its own with TAVRO_UNITY off.
option(TAVRO_UNITY "Compile the sources of each library and program in batches (unity build)" ON)
option(TAVRO_TIDY "Configure for scripts/tidy's compile database only: nothing to build" OFF)
set(TAVRO_UNITY_BATCH 8 CACHE STRING "Source files per unity translation unit")
# Sources compiled on their own in a unity build: their file-local names clash with a
# neighbour's in the same library or program (or, for test sources, in any other test source
# of the tidy build's batches), in one batching or another (a clash shows as a
# redefinition or an ambiguous call in a Unity/unity_<n>_cxx.cxx; name the file here or
# rename the name; a class with a base of a file-local type is another such clash). Generated
# sources are always compiled on their own.
set(TAVRO_UNITY_SKIP
  imapproto/imapserver/cmd_fetch.cpp
  imapproto/imapserver/cmd_mailbox.cpp
  imapproto/imapserver/cmd_select.cpp
  imapproto/imapserver/cmd_store.cpp
  internal/auth/user_directory_test.cpp
  internal/config/loader.cpp
  internal/imap/mailbox_ops.cpp
  internal/imap/mailbox_view_test.cpp
  pkg/ent/typeinfo.cpp
  pkg/mail/media_type.cpp
  tests/support/test_db.cpp
)

# Puts a target's sources in unity batches when TAVRO_UNITY is on; the sources named in
# TAVRO_UNITY_SKIP and generated ones are compiled on their own.
function(tavro_unity target)
  if(NOT TAVRO_UNITY)
    return()
  endif()
  # The comment keeps clang-tidy's check of included .cpp files quiet about the batch
  # files themselves (scripts/tidy reads the batches of a unity build).
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${TAVRO_UNITY_BATCH}
    UNITY_BUILD_CODE_BEFORE_INCLUDE "// NOLINTNEXTLINE(bugprone-suspicious-include)")
  foreach(src IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH src NORMALIZE)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${src}" NORMALIZE generated)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(generated OR rel IN_LIST TAVRO_UNITY_SKIP)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(tavro_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER ARG_SOURCES EXCLUDE REGEX "_(test|bench)\\.cpp$")
  endif()
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  tavro_unity(${ARG_NAME} ${ARG_SOURCES})
  target_compile_options(${ARG_NAME} PRIVATE ${TAVRO_WARNINGS})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# A build made only for its compile database (TAVRO_TIDY, which scripts/tidy sets) makes no
# test program: the sources of all of them join one object library, tavro_tidy_programs,
# whose unity batches cross programs, so that the headers test sources share (GoogleTest, the
# fixtures, the data-access layer) are read and checked once per batch instead of once per
# file. Each program's name stays a target (an object library of one empty source), so that
# the compile definitions a folder gives its program reach the batches. (Each benchmark has
# a main() and file-local names of its own: they are read one by one.)
function(tavro_tidy_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(host tavro_tidy_programs)
  if(NOT TARGET ${host})
    add_library(${host} OBJECT)
    target_compile_options(${host} PRIVATE ${TAVRO_WARNINGS})
  endif()
  set(empty ${PROJECT_BINARY_DIR}/tavro_tidy_empty.cpp)
  if(NOT EXISTS ${empty})
    file(WRITE ${empty} "")
  endif()
  add_library(${name} OBJECT ${empty})
  target_sources(${host} PRIVATE ${ARG_SOURCES})
  target_link_libraries(${host} PRIVATE ${ARG_DEPS})
  target_compile_definitions(${host} PRIVATE $<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>)
  tavro_unity(${host} ${ARG_SOURCES})
endfunction()

function(tavro_test)
  if(NOT TAVRO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(TAVRO_TIDY)
    tavro_tidy_program(${ARG_NAME} SOURCES ${ARG_SOURCES}
      DEPS ${ARG_DEPS} GTest::gmock GTest::gtest_main)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  tavro_unity(${ARG_NAME} ${ARG_SOURCES})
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
