veltra_add_test(NAME upnp_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upnp_test.cc
  LIBS ostrel_upnp)
