veltra_add_test(NAME upnp_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upnp_test.cc
  LIBS ostrel_upnp)

veltra_add_test(NAME upnp_router_test LABEL integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upnp_router_test.cc
  LIBS ostrel_upnp ostrel_diagnose)
veltra_test_depends(upnp_router_test upnp)

# Router families replayed (tests/support/routers.md), one row each.
veltra_add_test(NAME upnp_quirks_test LABEL integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upnp_quirks_test.cc
  LIBS ostrel_upnp ostrel_diagnose)

# The ports file under random content (replay test in every build, fuzzer with clang).
veltra_add_fuzzer(NAME ports BED ostrel::testing::PortsFuzzBed
  HEADER ${CMAKE_CURRENT_LIST_DIR}/ports_invariants.h
  LIBS ostrel_upnp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus)
