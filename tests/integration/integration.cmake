veltra_add_test(NAME agent_controller_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_controller_test.cc
  LIBS veltra_integration)

# Against the backend simulator, a wireguard-go server and miniupnpd, in namespaces.
if(TARGET veltra-server)
  veltra_add_test(NAME agent_controller_netns_test LABEL integration TIMEOUT 400
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_controller_netns_test.cc
    LIBS veltra_integration ostrel_upnp)
  veltra_test_depends(agent_controller_netns_test veltra-server)
endif()
