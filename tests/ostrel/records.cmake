# The typed records read where outside documents enter (backend answers,
# state files, the note of a creation cut short) under random text: replay
# test in every build, fuzzer with clang.
veltra_add_fuzzer(NAME records BED ostrel::testing::RecordFuzzBed
  HEADER ${CMAKE_CURRENT_LIST_DIR}/records_invariants.h
  LIBS ostrel_websocket ostrel_relay
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/records_corpus)

veltra_add_test(NAME records_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cc
  LIBS ostrel_core)
