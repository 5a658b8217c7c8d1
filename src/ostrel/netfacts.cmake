# Host and network facts and the local firewall.
target_sources(ostrel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/netutil.cc
  ${CMAKE_CURRENT_LIST_DIR}/netinfo.cc
  ${CMAKE_CURRENT_LIST_DIR}/sysinfo.cc
  ${CMAKE_CURRENT_LIST_DIR}/firewall.cc)
