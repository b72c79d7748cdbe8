tavro_bench(NAME listmatch_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/listmatch_bench.cpp
  DEPS tavro_imapserver)
