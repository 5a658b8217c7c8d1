veltra_add_test(NAME websocket_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/context_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/estado_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/ordenes_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/clientes_test.cc
  LIBS ostrel_websocket)
