if(TARGET tavro_testsupport)
  tavro_bench(NAME mailstore_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mailstore_bench.cpp
    DEPS tavro_ent_mailbox tavro_ent_message tavro_ent_expungedmessage tavro_ent_flag
    tavro_testsupport)
endif()
