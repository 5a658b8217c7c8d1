# `veltra client` (QR codes, client list) and `veltra doctor`: part of the
# console tool, in files of their own. veltra_shell gives the run lock only.
target_sources(ostrel_cli PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cli_client.cc
  ${CMAKE_CURRENT_LIST_DIR}/doctor.cc)
target_link_libraries(ostrel_cli PUBLIC veltra_qr veltra_shell ostrel_wireguard ostrel_websocket ostrel_upnp)
