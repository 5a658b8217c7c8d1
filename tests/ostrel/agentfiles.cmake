veltra_add_test(NAME agentfiles_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agentfiles_test.cc
  LIBS ostrel_core)

# agent.yaml and the agent's config.yaml under random content (replay tests in
# every build, fuzzers with clang).
veltra_add_fuzzer(NAME agentfiles BED ostrel::testing::AgentFileFuzzBed
  HEADER ${CMAKE_CURRENT_LIST_DIR}/agentfiles_invariants.h
  LIBS ostrel_core
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/agentfiles_corpus)
veltra_add_fuzzer(NAME settings BED ostrel::testing::SettingsFuzzBed
  HEADER ${CMAKE_CURRENT_LIST_DIR}/settings_invariants.h
  LIBS ostrel_core
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/settings_corpus)
