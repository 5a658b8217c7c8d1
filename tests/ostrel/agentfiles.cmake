veltra_add_test(NAME agentfiles_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agentfiles_test.cc
  LIBS ostrel_core)
