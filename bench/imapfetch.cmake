tavro_bench(NAME imapfetch_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/imapfetch_bench.cpp
          ${PROJECT_SOURCE_DIR}/imapproto/imapserver/testing/memory_session.cpp
  DEPS tavro_imapserver)
