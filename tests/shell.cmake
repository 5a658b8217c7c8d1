veltra_add_test(NAME shell_test LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/config_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/platform_utils_test.cc
  LIBS veltra_shell)
