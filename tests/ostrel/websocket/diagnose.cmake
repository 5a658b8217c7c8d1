veltra_add_test(NAME diagnose_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagnose_test.cc
  LIBS ostrel_diagnose)
veltra_test_include_directories(diagnose_test ${CMAKE_CURRENT_LIST_DIR}/../upnp)
