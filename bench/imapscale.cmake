if(TARGET tavro_imap_testing)
  tavro_bench(NAME imapscale_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/imapscale_bench.cpp
    DEPS tavro_imap_testing)
endif()
