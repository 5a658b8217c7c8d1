# agent.yaml: the link data the agent reconnects with, and the device record.
target_sources(ostrel_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/agentfiles.cc)
