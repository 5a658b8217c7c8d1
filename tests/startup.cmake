veltra_add_test(NAME startup_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cc
  LIBS veltra_shell)
veltra_test_target(_startup_test startup_test)
if(TARGET veltra-server AND _startup_test)
  # Runs the real executable (copied next to its own config.ini).
  veltra_add_test(NAME entry_point_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/entry_point_test.cc
    LIBS veltra_shell)
  veltra_test_depends(entry_point_test veltra-server)
  if(TARGET veltra-desktop)
    veltra_test_target(_entry_point_test entry_point_test)
    target_compile_definitions(${_entry_point_test} PRIVATE VELTRA_TEST_DESKTOP_MODULE)
    veltra_test_depends(entry_point_test veltra-desktop)
  endif()
endif()
