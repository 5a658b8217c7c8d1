veltra_add_test(NAME websocket_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/context_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/estado_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/ordenes_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/clientes_test.cc
  LIBS ostrel_websocket)

veltra_add_test(NAME websocket_mail_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mail_test.cc
  LIBS ostrel_websocket)
if(TARGET websocket_mail_test)
  target_compile_definitions(websocket_mail_test PRIVATE SMTP_SINK="${CMAKE_CURRENT_LIST_DIR}/smtp_sink.py")
endif()

veltra_add_test(NAME websocket_channels_test LABEL integration TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notify_service_test.cc
  LIBS ostrel_websocket)

veltra_add_test(NAME ordenes_fuzz_replay LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ordenes_fuzz_replay_test.cc
  LIBS ostrel_websocket)
if(TARGET ordenes_fuzz_replay)
  target_compile_definitions(ordenes_fuzz_replay PRIVATE ORDENES_FUZZ_CORPUS="${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus")
endif()

# The real fuzzer: clang with -DVELTRA_FUZZ=ON; new inputs go to a folder in the build tree.
if(VELTRA_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(ordenes_fuzzer ${CMAKE_CURRENT_LIST_DIR}/ordenes_fuzz.cc)
  target_include_directories(ordenes_fuzzer PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(ordenes_fuzzer PRIVATE ostrel_websocket)
  target_compile_options(ordenes_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(ordenes_fuzzer PRIVATE -fsanitize=fuzzer,address,undefined)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/ordenes_fuzz_work)
  add_test(NAME ordenes_fuzz
    COMMAND ordenes_fuzzer -max_total_time=20 -rss_limit_mb=1024
            ${CMAKE_CURRENT_BINARY_DIR}/ordenes_fuzz_work ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus)
  set_tests_properties(ordenes_fuzz PROPERTIES LABELS unit TIMEOUT 120)
endif()
