veltra_add_test(NAME netns_harness_test LABEL integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/netns_harness_test.cc)
