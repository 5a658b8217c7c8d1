veltra_add_test(NAME cli_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_test.cc
  LIBS ostrel_cli)

# The built commands against the backend simulator (unlink needs root).
veltra_add_test(NAME cli_commands_test LABEL integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_commands_test.cc
  LIBS ostrel_core ostrel_wireguard)
veltra_test_depends(cli_commands_test veltra veltra-setup notify upnp)

veltra_add_test(NAME cli_ipv6_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_ipv6_test.cc
  LIBS ostrel_cli)
