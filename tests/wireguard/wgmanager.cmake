veltra_add_test(NAME wgmanager_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/base_manager_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/linux_manager_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/mac_manager_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/windows_manager_test.cc
  LIBS veltra_wgmanager)

veltra_add_test(NAME wgmanager_netns_test LABEL integration TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/linux_manager_netns_test.cc
  LIBS veltra_wgmanager)
