# The one executable. The agent role needs no GUI libraries, so the executable
# links none of Qt Widgets until the desktop window joins it.
# The agent's services: router ports, backend channels and the relay watchdog.
target_link_libraries(veltra_shell PUBLIC ostrel_upnp ostrel_websocket ostrel_relay ostrel_wireguard)
add_executable(veltra-server ${CMAKE_CURRENT_SOURCE_DIR}/main.cc)
target_link_libraries(veltra-server PRIVATE veltra_shell)
install(TARGETS veltra-server RUNTIME DESTINATION bin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/ DESTINATION share/veltra-server/assets)
