veltra_add_test(NAME http_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_test.cc
  LIBS veltra_base)
