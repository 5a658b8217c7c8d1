# ostrel_cli: the console commands of headless machines (veltra-setup, veltra).
add_library(ostrel_cli STATIC
  ${CMAKE_CURRENT_LIST_DIR}/setup_cli.cc
  ${CMAKE_CURRENT_LIST_DIR}/cli.cc
  ${CMAKE_CURRENT_LIST_DIR}/cli_agente.cc
  ${CMAKE_CURRENT_LIST_DIR}/cli_ipv6.cc
)
target_include_directories(ostrel_cli PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ostrel_cli PUBLIC ostrel_core ostrel_upnp ostrel_wireguard ostrel_relay ostrel_servidor
                                        ostrel_websocket)

add_executable(veltra-setup ${CMAKE_CURRENT_LIST_DIR}/setup_main.cc)
target_link_libraries(veltra-setup PRIVATE ostrel_cli)
add_executable(veltra ${CMAKE_CURRENT_LIST_DIR}/veltra_main.cc)
target_link_libraries(veltra PRIVATE ostrel_cli)


# notify: the backend channels as a console command (the veltra-notify service).
add_executable(notify ${CMAKE_CURRENT_LIST_DIR}/websocket/notify_cli.cc
                      ${CMAKE_CURRENT_LIST_DIR}/websocket/notify_main.cc)
target_link_libraries(notify PRIVATE ostrel_cli ostrel_websocket ostrel_relay)
