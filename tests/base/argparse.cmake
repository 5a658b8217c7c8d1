veltra_add_test(NAME argparse_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/argparse_test.cc
  LIBS veltra_base)
