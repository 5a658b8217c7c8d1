# A power cut on a headless machine in network namespaces, and its boot units
# bringing everything back (root, wireguard-go, miniupnpd).
veltra_add_test(NAME power_cut_test LABEL integration TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/power_cut_test.cc
  LIBS ostrel_wireguard ostrel_core)
target_include_directories(power_cut_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/upnp)
target_compile_definitions(power_cut_test PRIVATE PACKAGING_DIR="${PROJECT_SOURCE_DIR}/packaging"
  UPNP_PROGRAM="$<TARGET_FILE:upnp>" NOTIFY_PROGRAM="$<TARGET_FILE:notify>" SETUP_PROGRAM="$<TARGET_FILE:veltra-setup>")
add_dependencies(power_cut_test notify upnp veltra-setup veltra)
