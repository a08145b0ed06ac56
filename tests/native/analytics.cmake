# Analytics: files, sending and sessions in-process; the session road and the
# killed-run recovery through the command driver with the fake tunnel client.
# Debian's cpp-httplib is a compiled library, found through pkg-config.
if(NOT TARGET PkgConfig::CPP_HTTPLIB)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

tenvar_native_test(analytics_test
  SOURCES analytics_files_test.cpp analytics_send_test.cpp analytics_session_test.cpp
          support/log_capture.cpp
  LIBS tenvar_analytics tenvar_build_settings PkgConfig::CPP_HTTPLIB)

tenvar_native_test(analytics_repl_test
  SOURCES analytics_repl_test.cpp
  LIBS tenvar_analytics tenvar_shell_core nlohmann_json::nlohmann_json PkgConfig::CPP_HTTPLIB
  LOCK proxy-client)
target_compile_definitions(analytics_repl_test PRIVATE
  COMMAND_REPL_PATH="$<TARGET_FILE:command_repl>")
add_dependencies(analytics_repl_test command_repl)
