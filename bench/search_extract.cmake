tavro_bench(NAME search_extract_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/search_extract_bench.cpp
  DEPS tavro_search tavro_mail)
