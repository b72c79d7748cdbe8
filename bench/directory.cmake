if(TARGET tavro_testsupport)
  tavro_bench(NAME directory_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/directory_bench.cpp
    DEPS tavro_ent_user tavro_ent_tenant tavro_ent_mailbox tavro_testsupport)
endif()
