# The real agent process (veltra-server --agent) against the backend simulator.
if(VELTRA_BUILD_TESTS AND TARGET veltra-server)
  veltra_add_test(NAME agent_services_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_services_test.cc
    LIBS veltra_shell
    TIMEOUT 300)
  target_compile_definitions(agent_services_test PRIVATE VELTRA_SERVER_EXE="$<TARGET_FILE:veltra-server>")
  add_dependencies(agent_services_test veltra-server)
endif()
