veltra_add_test(NAME runlock_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/runlock_test.cc
  LIBS veltra_shell)
