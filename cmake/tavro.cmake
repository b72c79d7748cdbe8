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

function(tavro_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER ARG_SOURCES EXCLUDE REGEX "_(test|bench)\\.cpp$")
  endif()
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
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
