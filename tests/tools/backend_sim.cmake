veltra_add_test(NAME backend_sim_test LABEL unit TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_sim_test.cc
  LIBS Qt6::WebSockets Qt6::Network)
