if(VELTRA_BUILD_TESTS)
  # The one table of figures against their floors (README, "Benchmarks").
  # Uses the namespace harness and the simulator helper of the tests.
  add_executable(veltra-bench ${CMAKE_CURRENT_LIST_DIR}/veltra_bench.cc)
  target_link_libraries(veltra-bench PRIVATE ostrel_servidor ostrel_wireguard ostrel_core veltra_test_support)
  # The idle services' floor: the same libraries and idle work, bare.
  add_executable(veltra-idle-floor ${CMAKE_CURRENT_LIST_DIR}/idle_floor.cc)
  target_link_libraries(veltra-idle-floor PRIVATE Qt6::Core Qt6::Network Qt6::WebSockets OpenSSL::Crypto yaml-cpp)
  # veltra status's second floor: a console program on the same stack asking
  # the interfaces the same one question.
  add_executable(veltra-status-floor ${CMAKE_CURRENT_LIST_DIR}/status_floor.cc)
  target_link_libraries(veltra-status-floor PRIVATE Qt6::Core Qt6::Network OpenSSL::Crypto yaml-cpp)
  target_compile_definitions(veltra-status-floor PRIVATE FLOOR_WITH_QT)
  # The same console floor with no Qt library loaded.
  add_executable(veltra-status-floor-noqt ${CMAKE_CURRENT_LIST_DIR}/status_floor.cc)
  target_link_libraries(veltra-status-floor-noqt PRIVATE OpenSSL::Crypto yaml-cpp)
  add_dependencies(veltra-bench notify veltra veltra-server veltra-idle-floor veltra-status-floor
                   veltra-status-floor-noqt)
  target_compile_definitions(veltra-bench PRIVATE
    VELTRA_IDLE_FLOOR="$<TARGET_FILE:veltra-idle-floor>"
    VELTRA_STATUS_FLOOR="$<TARGET_FILE:veltra-status-floor>"
    VELTRA_STATUS_FLOOR_NOQT="$<TARGET_FILE:veltra-status-floor-noqt>")
endif()
