tavro_bench(NAME imapwire_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/imapwire_bench.cpp
  DEPS tavro_imapwire)
