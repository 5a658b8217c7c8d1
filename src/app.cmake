# The one executable. It links no GUI library: its window role loads the
# desktop module (src/ui) at run time, so the background agent never maps Qt
# Gui or Widgets.
# The agent's services: router ports, backend channels and the relay watchdog.
target_link_libraries(veltra_shell PUBLIC ostrel_upnp ostrel_websocket ostrel_relay ostrel_wireguard)
add_executable(veltra-server ${CMAKE_CURRENT_SOURCE_DIR}/main.cc)
target_link_libraries(veltra-server PRIVATE veltra_shell)
if(TARGET veltra-desktop)
  add_dependencies(veltra-server veltra-desktop)
endif()
install(TARGETS veltra-server RUNTIME DESTINATION bin COMPONENT server)
# The text catalogue goes with the program (the agent words its rights hint
# with it); fonts, icons and images only the window draws go with its module.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/i18n DESTINATION share/veltra-server/assets COMPONENT server)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/ DESTINATION share/veltra-server/assets COMPONENT desktop
        PATTERN i18n EXCLUDE)
