if(TARGET tavro_bench_ceiling)
  tavro_bench(NAME lmtp_delivery_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lmtp_delivery_bench.cpp
    DEPS tavro_lmtp_delivery tavro_bench_ceiling)
endif()
