veltra_add_test(NAME base_test LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/process_runner_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/files_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/json_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/settings_schema_test.cc
  LIBS veltra_base)
