# A power cut on a headless machine in network namespaces, and its boot units
# bringing everything back (root, wireguard-go, miniupnpd).
veltra_add_test(NAME power_cut_test LABEL integration TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/power_cut_test.cc
  LIBS ostrel_wireguard ostrel_core)
veltra_test_include_directories(power_cut_test ${CMAKE_CURRENT_LIST_DIR}/upnp)
veltra_test_depends(power_cut_test notify upnp veltra-setup veltra)
