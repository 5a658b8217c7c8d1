veltra_add_test(NAME ddns_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ddns_test.cc
  LIBS ostrel_ddns)
veltra_test_include_directories(ddns_test ${CMAKE_CURRENT_LIST_DIR}/../upnp)
