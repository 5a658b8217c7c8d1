veltra_add_test(NAME servidor_linux_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/servidor_linux_test.cc
  LIBS ostrel_servidor)
