veltra_add_test(NAME relay_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_test.cc ${CMAKE_CURRENT_LIST_DIR}/relay_mode_test.cc
  LIBS ostrel_relay)
veltra_add_test(NAME relay_netns_test LABEL integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_netns_test.cc
  LIBS ostrel_relay)
