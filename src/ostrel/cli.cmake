# ostrel_cli: the console commands of headless machines (veltra-setup, veltra).
add_library(ostrel_cli STATIC
  ${CMAKE_CURRENT_LIST_DIR}/setup_cli.cc
  ${CMAKE_CURRENT_LIST_DIR}/cli.cc
  ${CMAKE_CURRENT_LIST_DIR}/cli_agente.cc
)
target_include_directories(ostrel_cli PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ostrel_cli PUBLIC ostrel_core ostrel_upnp)

# The peer backends, tunnel control, relay, headless server and channel
# libraries are added by fragments of their own that may come later in this
# directory: linked (and announced to the sources as VELTRA_HAVE_<LIB>) once
# the whole directory is read.
function(_ostrel_cli_link_optional)
  foreach(lib ostrel_wireguard ostrel_relay ostrel_servidor ostrel_websocket)
    if(TARGET ${lib})
      target_link_libraries(ostrel_cli PUBLIC ${lib})
      string(TOUPPER ${lib} _name)
      target_compile_definitions(ostrel_cli PRIVATE VELTRA_HAVE_${_name}=1)
    endif()
  endforeach()
  if(TARGET ostrel_wireguard AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/wireguard/backend.h)
    target_compile_definitions(ostrel_cli PRIVATE VELTRA_HAVE_PEER_BACKEND=1)
  endif()
  if(TARGET ostrel_websocket AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/websocket/clientes.h)
    target_compile_definitions(ostrel_cli PRIVATE VELTRA_HAVE_CLIENTES=1)
  endif()
endfunction()
cmake_language(DEFER CALL _ostrel_cli_link_optional)

add_executable(veltra-setup ${CMAKE_CURRENT_LIST_DIR}/setup_main.cc)
target_link_libraries(veltra-setup PRIVATE ostrel_cli)
add_executable(veltra ${CMAKE_CURRENT_LIST_DIR}/veltra_main.cc)
target_link_libraries(veltra PRIVATE ostrel_cli)

