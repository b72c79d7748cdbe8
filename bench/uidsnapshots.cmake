tavro_bench(NAME uidsnapshots_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/uidsnapshots_bench.cpp
  DEPS tavro_imap)
