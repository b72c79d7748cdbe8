if(TARGET tavro_imap_testing)
  tavro_bench(NAME imapchanges_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/imapchanges_bench.cpp
    DEPS tavro_imap_testing)
endif()
