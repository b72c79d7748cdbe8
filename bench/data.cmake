if(TARGET tavro_testsupport)
  tavro_bench(NAME data_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/data_bench.cpp
    ${PROJECT_SOURCE_DIR}/pkg/ent/testdata/records.cpp
    DEPS tavro_ent tavro_testsupport)
endif()
