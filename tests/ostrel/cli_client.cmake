# `veltra client` as a user runs it: the built tool over a private server file
# and clients folder; codes decoded with zbarimg.
veltra_add_test(NAME cli_client_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_client_test.cc
  LIBS ostrel_core ostrel_wireguard veltra_qr)
veltra_test_depends(cli_client_test veltra)
