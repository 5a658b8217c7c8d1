veltra_add_test(NAME ddns_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ddns_test.cc
  LIBS ostrel_ddns)
target_include_directories(ddns_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../upnp)
