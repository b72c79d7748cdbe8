if(TARGET tavro_testsupport AND TARGET tavro_imap)
  tavro_bench(NAME imaplist_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/imaplist_bench.cpp
    DEPS tavro_imap tavro_testsupport PkgConfig::LIBCRYPT)
endif()
