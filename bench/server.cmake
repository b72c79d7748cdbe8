# server_bench: the real tavro-server under load (bench/server/). The test suite runs a
# smoke run of it (small sizes, seconds) so that the benchmark keeps working.
if(TARGET tavro_bench_ceiling AND TARGET tavro-server)
  file(GLOB TAVRO_SERVER_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/server/*.cpp)
  list(FILTER TAVRO_SERVER_BENCH_SOURCES EXCLUDE REGEX "_test\\.cpp$")
  add_executable(server_bench ${TAVRO_SERVER_BENCH_SOURCES})
  tavro_unity(server_bench ${TAVRO_SERVER_BENCH_SOURCES})
  target_compile_options(server_bench PRIVATE ${TAVRO_WARNINGS})
  target_compile_definitions(server_bench PRIVATE
    TAVRO_SERVER_BINARY="$<TARGET_FILE:tavro-server>")
  target_link_libraries(server_bench PRIVATE tavro_bench_ceiling tavro_storage tavro_pg tavro_base
    CLI11::CLI11 fmt::fmt nlohmann_json::nlohmann_json PkgConfig::LIBCRYPT)
  add_dependencies(server_bench tavro-server)
  if(TAVRO_BUILD_TESTS)
    add_test(NAME server_bench_smoke
      COMMAND server_bench --smoke --work-dir ${CMAKE_CURRENT_BINARY_DIR}/server_bench_smoke
              --json ${CMAKE_CURRENT_BINARY_DIR}/server_bench_smoke.json)
    set_tests_properties(server_bench_smoke PROPERTIES TIMEOUT 300)
  endif()
  tavro_test(NAME server_bench_test TIMEOUT 120
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/server/run_together_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/server/versus_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/server/versus_table.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/server/report.cpp
    DEPS tavro_base fmt::fmt nlohmann_json::nlohmann_json)
endif()
