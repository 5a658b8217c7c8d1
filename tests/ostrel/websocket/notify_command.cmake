if(TARGET notify)
  veltra_add_test(NAME notify_command_test LABEL integration TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/notify_command_test.cc
    LIBS ostrel_core)
  target_compile_definitions(notify_command_test PRIVATE NOTIFY_PROGRAM="$<TARGET_FILE:notify>"
    SETUP_PROGRAM="$<TARGET_FILE:veltra-setup>")
  add_dependencies(notify_command_test notify veltra-setup)
endif()
