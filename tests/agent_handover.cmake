# Two real processes share the run lock: the agent loop and an "application".
if(VELTRA_BUILD_TESTS)
  add_executable(agent_handover_helper ${CMAKE_CURRENT_LIST_DIR}/agent_handover_helper.cc)
  target_link_libraries(agent_handover_helper PRIVATE veltra_shell)
  veltra_add_test(NAME agent_handover_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_handover_test.cc
    LIBS veltra_shell)
  veltra_test_depends(agent_handover_test agent_handover_helper)
endif()
