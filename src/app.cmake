# The one executable. The agent role needs no GUI libraries, so the executable
# links none of Qt Widgets until the desktop window joins it.
add_executable(veltra-server ${CMAKE_CURRENT_SOURCE_DIR}/main.cc)
target_link_libraries(veltra-server PRIVATE veltra_shell)
install(TARGETS veltra-server RUNTIME DESTINATION bin)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/ DESTINATION share/veltra-server/assets)
