add_executable(wgconf_bench ${CMAKE_CURRENT_LIST_DIR}/wgconf_bench.cc)
target_link_libraries(wgconf_bench PRIVATE ostrel_wireguard)

