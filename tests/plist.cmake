veltra_add_test(NAME plist_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plist_test.cc
  LIBS veltra_shell)
