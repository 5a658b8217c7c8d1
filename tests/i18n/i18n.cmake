veltra_add_test(NAME i18n_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/i18n_test.cc ${CMAKE_CURRENT_LIST_DIR}/catalogue_test.cc
  LIBS veltra_shell)
