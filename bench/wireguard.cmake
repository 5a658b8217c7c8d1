add_executable(wgconf_bench ${CMAKE_CURRENT_LIST_DIR}/wgconf_bench.cc)
target_link_libraries(wgconf_bench PRIVATE ostrel_wireguard)

if(VELTRA_BUILD_TESTS)
  # Uses the namespace harness of the tests to make its own WireGuard host.
  add_executable(peer_backend_bench ${CMAKE_CURRENT_LIST_DIR}/peer_backend_bench.cc)
  target_link_libraries(peer_backend_bench PRIVATE ostrel_wireguard veltra_test_support)
endif()
