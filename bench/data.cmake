if(TARGET tavro_testsupport)
  tavro_bench(NAME data_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/data_bench.cpp
    DEPS tavro_ent tavro_ent_testdata tavro_testsupport)
endif()
