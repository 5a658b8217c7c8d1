# veltra doctor: its rules over a scripted process runner (unit), and the
# built tool in network namespaces with a wireguard-go server (integration).
veltra_add_test(NAME doctor_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/doctor_test.cc
  LIBS ostrel_cli)
veltra_add_test(NAME doctor_netns_test LABEL integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/doctor_netns_test.cc
  LIBS ostrel_core ostrel_wireguard ostrel_servidor veltra_shell)
veltra_test_depends(doctor_netns_test veltra)
