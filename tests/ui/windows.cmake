if(TARGET veltra_windows)
  # The desktop start against the backend simulator: sign-in, resume,
  # verification gate, logout and the quit rule.
  veltra_add_test(NAME start_windows_test LABEL gui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/start_windows_test.cc
    LIBS veltra_windows Qt6::Test)
endif()
if(TARGET veltra_windows)
  # The server panel: what it shows for the facts of one moment.
  veltra_add_test(NAME server_panel_test LABEL gui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_panel_test.cc
    LIBS veltra_windows Qt6::Test)
endif()
if(TARGET veltra_windows)
  # The server panel's window against the simulator, with the real agent
  # controller, an in-memory peer backend and a fake server manager.
  veltra_add_test(NAME main_window_test LABEL gui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window_test.cc
    LIBS veltra_windows Qt6::Test)
endif()
if(TARGET veltra_windows AND TARGET ostrel_upnp)
  # The same window on a wireguard-go server behind miniupnpd, in namespaces.
  veltra_add_test(NAME main_window_netns_test LABEL integration GUI TIMEOUT 400
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window_netns_test.cc
    LIBS veltra_windows ostrel_upnp Qt6::Test)
endif()
