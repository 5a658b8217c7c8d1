if(TARGET veltra_auth)
  if(TARGET Qt6::HttpServer)
    veltra_add_test(NAME auth_client_test LABEL unit TIMEOUT 180
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_client_test.cc
      LIBS veltra_auth)
  endif()
  veltra_add_test(NAME session_store_test LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_store_test.cc
    LIBS veltra_auth)
endif()

# The credential store for real: each test runs on a private session bus
# (dbus-run-session) where it starts gnome-keyring's Secret Service itself.
if(TARGET veltra_auth)
  veltra_add_test(NAME session_keyring_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_keyring_test.cc
    LIBS veltra_auth
    LAUNCHER dbus-run-session --config-file=${CMAKE_CURRENT_LIST_DIR}/session_bus.conf --)
endif()

# The REST client under any answer (status line, headers, body) sent over
# loopback to a real request (replay test in every build, fuzzer with clang).
if(TARGET veltra_auth)
  veltra_add_fuzzer(NAME rest_answers BED veltra::testing::RestAnswerFuzzBed
    HEADER ${CMAKE_CURRENT_LIST_DIR}/rest_answers_invariants.h
    LIBS veltra_auth
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/rest_answers_corpus)
endif()
