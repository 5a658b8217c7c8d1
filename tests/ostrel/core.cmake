veltra_add_test(NAME ostrel_core_test LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/config_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/service_test.cc
  LIBS ostrel_core)
