if(TARGET notify)
  veltra_add_test(NAME notify_command_test LABEL integration TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/notify_command_test.cc
    LIBS ostrel_core)
  veltra_test_depends(notify_command_test notify veltra-setup)
endif()
