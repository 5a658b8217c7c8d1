veltra_add_test(NAME netns_harness_test LABEL integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/netns_harness_test.cc)

veltra_add_test(NAME wireguard_unit_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wgconf_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/keys_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/tunnel_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/backend_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/client_status_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/ipv6_test.cc
  LIBS ostrel_wireguard)

# parse() under random input (replay test in every build, fuzzer with clang).
veltra_add_fuzzer(NAME wgconf BED ostrel::wireguard::WgConfFuzzBed
  HEADER ${CMAKE_CURRENT_LIST_DIR}/wgconf_invariants.h
  LIBS ostrel_wireguard
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus)

veltra_add_test(NAME wireguard_integration_test LABEL integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_integration_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/backend_integration_test.cc
  LIBS ostrel_wireguard ostrel_servidor)

veltra_add_test(NAME wireguard_safety_test LABEL unit TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_safety_test.cc
  LIBS ostrel_wireguard)

veltra_add_test(NAME dual_stack_files_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dual_stack_files_test.cc
  LIBS ostrel_wireguard ostrel_servidor veltra_wgmanager OpenSSL::Crypto)

veltra_add_test(NAME dual_stack_netns_test LABEL integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dual_stack_netns_test.cc
  LIBS ostrel_wireguard ostrel_servidor)
