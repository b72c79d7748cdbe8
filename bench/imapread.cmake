if(TARGET tavro_imap_testing)
  tavro_bench(NAME imapread_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/imapread_bench.cpp
    DEPS tavro_imap_testing tavro_imap tavro_testsupport)
endif()
