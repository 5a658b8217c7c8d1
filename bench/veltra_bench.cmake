if(VELTRA_BUILD_TESTS)
  # The one table of figures against their floors (README, "Benchmarks").
  # Uses the namespace harness and the simulator helper of the tests.
  add_executable(veltra-bench ${CMAKE_CURRENT_LIST_DIR}/veltra_bench.cc)
  target_link_libraries(veltra-bench PRIVATE ostrel_servidor ostrel_wireguard ostrel_core veltra_test_support)
  add_dependencies(veltra-bench notify veltra veltra-server)
endif()
