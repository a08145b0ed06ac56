# The analytics and commands sources both builds share (backend/CMakeLists.txt
# and cmake/windows.cmake); each adds the few that differ by system.
set(TENVAR_ANALYTICS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/analytics/analytics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/analytics/crash_detail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/analytics/ctx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/analytics/data_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/analytics/event_sender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/analytics/event_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/analytics/pending_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/analytics/session_heartbeat.cpp)

set(TENVAR_COMMANDS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/argument_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/zrk_api_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/zrk_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/logs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/proxy_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/proxy_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/servers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/traffic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/working_folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/external_links.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/device_identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/share.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/companion_lookup.cpp)
