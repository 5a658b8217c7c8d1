veltra_add_test(NAME upnp_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upnp_test.cc
  LIBS ostrel_upnp)

veltra_add_test(NAME port_mapping_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/port_mapping_test.cc
  LIBS ostrel_upnp)

veltra_add_test(NAME upnp_router_test LABEL integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upnp_router_test.cc
  LIBS ostrel_upnp ostrel_diagnose)
veltra_test_depends(upnp_router_test upnp)

# Router families replayed (tests/support/routers.md), one row each.
veltra_add_test(NAME upnp_quirks_test LABEL integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upnp_quirks_test.cc
  LIBS ostrel_upnp ostrel_diagnose)

veltra_add_test(NAME pmp_router_test LABEL integration TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pmp_router_test.cc
  LIBS ostrel_upnp ostrel_diagnose)
veltra_test_depends(pmp_router_test upnp)

# The ports file under random content (replay test in every build, fuzzer with clang).
veltra_add_fuzzer(NAME ports BED ostrel::testing::PortsFuzzBed
  HEADER ${CMAKE_CURRENT_LIST_DIR}/ports_invariants.h
  LIBS ostrel_upnp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus)

# PCP and NAT-PMP answers under random datagrams.
veltra_add_fuzzer(NAME pmp_answers BED ostrel::testing::PmpAnswersFuzzBed
  HEADER ${CMAKE_CURRENT_LIST_DIR}/pmp_answers_invariants.h
  LIBS ostrel_upnp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/pmp_fuzz_corpus)
