veltra_add_test(NAME websocket_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/context_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/estado_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/ordenes_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/clientes_test.cc
  LIBS ostrel_websocket)

veltra_add_test(NAME websocket_mail_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mail_test.cc
  LIBS ostrel_websocket)

veltra_add_test(NAME websocket_channels_test LABEL integration TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notify_service_test.cc
  LIBS ostrel_websocket ostrel_relay)

# The order dispatcher under random frames (replay test in every build, fuzzer with clang).
veltra_add_fuzzer(NAME ordenes BED ostrel::testing::OrderFuzzBed
  HEADER ${CMAKE_CURRENT_LIST_DIR}/ordenes_invariants.h
  LIBS ostrel_websocket
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus)
