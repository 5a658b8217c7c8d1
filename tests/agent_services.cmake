# The real agent process (veltra-server --agent) against the backend simulator.
if(VELTRA_BUILD_TESTS AND TARGET veltra-server)
  veltra_add_test(NAME agent_services_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_services_test.cc
    LIBS veltra_shell
    TIMEOUT 300)
  veltra_test_depends(agent_services_test veltra-server)
endif()
