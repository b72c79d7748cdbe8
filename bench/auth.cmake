tavro_bench(NAME auth_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/auth_bench.cpp
  DEPS tavro_auth PkgConfig::LIBCRYPT)
