veltra_add_test(NAME netfacts_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/netfacts_test.cc ${CMAKE_CURRENT_LIST_DIR}/firewall_test.cc
  LIBS ostrel_core)
