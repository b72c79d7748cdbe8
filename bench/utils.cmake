tavro_bench(NAME utils_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/utils_bench.cpp DEPS tavro_utils)
