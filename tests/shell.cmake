veltra_add_test(NAME shell_test LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/config_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/platform_utils_test.cc
  LIBS veltra_shell)

# config.ini under random content (replay test in every build, fuzzer with clang).
veltra_add_fuzzer(NAME config_ini BED veltra::testing::ConfigIniFuzzBed
  HEADER ${CMAKE_CURRENT_LIST_DIR}/config_invariants.h
  LIBS veltra_shell
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/config_ini_corpus)

# docs/configuration.md against the schemas of the three settings files.
veltra_add_test(NAME configuration_doc_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/configuration_doc_test.cc
  LIBS veltra_shell ostrel_upnp)
