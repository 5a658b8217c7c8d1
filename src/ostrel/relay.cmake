# ostrel_relay: the outbound relay tunnel and the connection-mode coordinator.
add_library(ostrel_relay STATIC
  ${CMAKE_CURRENT_LIST_DIR}/relay.cc
  ${CMAKE_CURRENT_LIST_DIR}/relay_mode.cc
  ${CMAKE_CURRENT_LIST_DIR}/modo_guardado.cc
)
target_include_directories(ostrel_relay PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ostrel_relay PUBLIC ostrel_core ostrel_wireguard ostrel_diagnose Qt6::Network)
