# Typed records of the documents that cross a boundary (backend answers, the
# state files processes and crashes leave), each read once where it enters.
target_sources(ostrel_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/record_fields.cc
  ${CMAKE_CURRENT_LIST_DIR}/provisioning.cc
  ${CMAKE_CURRENT_LIST_DIR}/estado_agente.cc)
