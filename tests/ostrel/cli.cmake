veltra_add_test(NAME cli_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_test.cc
  LIBS ostrel_cli)
