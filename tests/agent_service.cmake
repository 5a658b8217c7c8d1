veltra_add_test(NAME agent_service_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_service_test.cc
  LIBS veltra_shell)

veltra_add_test(NAME agent_services_stop_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_services_stop_test.cc
  LIBS veltra_shell)
