veltra_add_test(NAME startup_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cc
  LIBS veltra_shell)
if(TARGET veltra-server AND TARGET startup_test)
  # Runs the real executable (copied next to its own config.ini).
  veltra_add_test(NAME entry_point_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/entry_point_test.cc
    LIBS veltra_shell)
  target_compile_definitions(entry_point_test PRIVATE VELTRA_SERVER_EXE="$<TARGET_FILE:veltra-server>")
  add_dependencies(entry_point_test veltra-server)
  if(TARGET veltra-desktop)
    target_compile_definitions(entry_point_test PRIVATE VELTRA_DESKTOP_MODULE_FILE="$<TARGET_FILE:veltra-desktop>")
  endif()
endif()
