# The desktop start: the window flow, the splash, sign-in and e-mail
# verification windows, and the module that holds the whole window role.
add_library(veltra_windows STATIC
  ${CMAKE_CURRENT_LIST_DIR}/worker.cc
  ${CMAKE_CURRENT_LIST_DIR}/entry_windows.cc
  ${CMAKE_CURRENT_LIST_DIR}/stand_in_main_window.cc
  ${CMAKE_CURRENT_LIST_DIR}/app_controller.cc
  ${CMAKE_CURRENT_LIST_DIR}/server_panel.cc
  ${CMAKE_CURRENT_LIST_DIR}/qr_dialog.cc
  ${CMAKE_CURRENT_LIST_DIR}/qr_dialog.h
  ${CMAKE_CURRENT_LIST_DIR}/main_window.cc
  ${CMAKE_CURRENT_LIST_DIR}/main_window_seam.h
  ${CMAKE_CURRENT_LIST_DIR}/worker.h
  ${CMAKE_CURRENT_LIST_DIR}/entry_windows.h
)
set_target_properties(veltra_windows PROPERTIES AUTOMOC ON)
target_link_libraries(veltra_windows PUBLIC veltra_ui_look veltra_auth veltra_integration veltra_wgmanager veltra_qr Qt6::Widgets)

# veltra-server loads this module only in its window role (never with
# --agent), from its own folder or from lib/veltra-server beside it. The
# module carries its own copy of the static libraries it uses and exports
# only its entry point, so nothing of it binds to the executable's copies.
add_library(veltra-desktop MODULE ${CMAKE_CURRENT_LIST_DIR}/desktop_module.cc)
target_link_libraries(veltra-desktop PRIVATE veltra_windows)
set_target_properties(veltra-desktop PROPERTIES
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/src
  CXX_VISIBILITY_PRESET hidden)
if(NOT WIN32 AND NOT APPLE)
  target_link_options(veltra-desktop PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
endif()
install(TARGETS veltra-desktop LIBRARY DESTINATION lib/veltra-server COMPONENT desktop)

# Draws the start's windows for scripts/screenshots.sh (a development tool).
add_executable(veltra-start-scenes ${PROJECT_SOURCE_DIR}/tools/start_scenes/main.cc)
target_link_libraries(veltra-start-scenes PRIVATE veltra_windows)
set_target_properties(veltra-start-scenes PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools/start_scenes)

# Draws the server panel and the tray menu for scripts/screenshots.sh.
add_executable(veltra-panel-scenes ${PROJECT_SOURCE_DIR}/tools/panel_scenes/main.cc)
target_link_libraries(veltra-panel-scenes PRIVATE veltra_windows)
set_target_properties(veltra-panel-scenes PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools/panel_scenes)
