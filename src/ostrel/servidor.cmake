# Checks for network values that reach command lines (agent and desktop alike).
target_sources(ostrel_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/netaddr.cc)

# ostrel_servidor: the WireGuard server of a headless Linux machine (used by
# the setup command and the command-line tool).
add_library(ostrel_servidor STATIC ${CMAKE_CURRENT_LIST_DIR}/servidor_linux.cc)
target_include_directories(ostrel_servidor PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ostrel_servidor PUBLIC ostrel_core ostrel_wireguard)
