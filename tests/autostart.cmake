veltra_add_test(NAME autostart_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/autostart_test.cc
  LIBS veltra_shell)
