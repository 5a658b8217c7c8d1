veltra_add_test(NAME netns_harness_test LABEL integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/netns_harness_test.cc)

veltra_add_test(NAME wireguard_unit_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wgconf_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/keys_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/tunnel_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/backend_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/client_status_test.cc
  LIBS ostrel_wireguard)

veltra_add_test(NAME wgconf_fuzz_replay LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wgconf_fuzz_replay_test.cc
  LIBS ostrel_wireguard)
if(TARGET wgconf_fuzz_replay)
  target_compile_definitions(wgconf_fuzz_replay PRIVATE
    WGCONF_FUZZ_CORPUS="${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus")
endif()

# The real fuzzer: clang with -DVELTRA_FUZZ=ON. It needs nothing but the
# parser's own source; new inputs go to a corpus folder in the build tree.
if(VELTRA_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(wgconf_parse_fuzzer ${CMAKE_CURRENT_LIST_DIR}/wgconf_fuzz.cc
                 ${PROJECT_SOURCE_DIR}/src/ostrel/wireguard/wgconf.cc)
  target_include_directories(wgconf_parse_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(wgconf_parse_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(wgconf_parse_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/wgconf_fuzz_work)
  add_test(NAME wgconf_parse_fuzz
    COMMAND wgconf_parse_fuzzer -max_total_time=20 -rss_limit_mb=1024
            ${CMAKE_CURRENT_BINARY_DIR}/wgconf_fuzz_work ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus)
  set_tests_properties(wgconf_parse_fuzz PROPERTIES LABELS unit TIMEOUT 120)
endif()

veltra_add_test(NAME wireguard_integration_test LABEL integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_integration_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/backend_integration_test.cc
  LIBS ostrel_wireguard)

veltra_add_test(NAME wireguard_safety_test LABEL unit TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_safety_test.cc
  LIBS ostrel_wireguard)
