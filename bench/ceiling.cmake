# The machine's ceiling shared by the benchmarks that compare against it; server_bench needs
# it in the test build too, for its smoke run.
if((TAVRO_BUILD_BENCH OR TAVRO_BUILD_TESTS) AND TARGET tavro_testsupport)
  tavro_library(NAME tavro_bench_ceiling SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ceiling.cpp
    DEPS tavro_mailboxprov tavro_storage tavro_ent tavro_sql tavro_pg tavro_testsupport)
endif()
