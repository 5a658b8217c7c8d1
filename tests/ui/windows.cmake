if(TARGET veltra_windows)
  # The desktop start against the backend simulator: sign-in, resume,
  # verification gate, logout and the quit rule.
  veltra_add_test(NAME start_windows_test LABEL gui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/start_windows_test.cc
    LIBS veltra_windows Qt6::Test)

  # The entry windows' layout in every language, at scale 1 and again at
  # scale 2 (the same program, all of it, with QT_SCALE_FACTOR=2).
  veltra_add_test(NAME entry_layout_test LABEL gui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/entry_layout_test.cc
    LIBS veltra_windows Qt6::Test)
  veltra_add_test_rerun(entry_layout_test_at_scale_2 entry_layout_test LABEL gui TIMEOUT 120
    ENVIRONMENT "QT_SCALE_FACTOR=2")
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
if(TARGET veltra_windows)
  # A client's QR code: the dialog (decoded with zbarimg) and the client
  # list's action; again at scale 2, where the code must stay as crisp.
  veltra_add_test(NAME qr_dialog_test LABEL gui
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/qr_dialog_test.cc
    LIBS veltra_windows Qt6::Test)
  veltra_add_test_rerun(qr_dialog_test_at_scale_2 qr_dialog_test LABEL gui TIMEOUT 120
    ENVIRONMENT "QT_SCALE_FACTOR=2")
endif()
if(TARGET veltra_windows AND TARGET veltra-server)
  # The desktop from sign-in to unlink with the background agent, a phone and
  # the home router, in namespaces.
  veltra_add_test(NAME desktop_e2e_test LABEL integration GUI TIMEOUT 600
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_e2e_test.cc
    LIBS veltra_windows ostrel_upnp Qt6::Test)
  veltra_test_depends(desktop_e2e_test veltra-server veltra-desktop)
endif()
