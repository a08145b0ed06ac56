# The service request bridge and the engine. Every one of these starts
# programs named like the companions, so all take the proxy-client lock.

tenvar_native_test(zrk_api_request_test
  SOURCES zrk_api_request_test.cpp
  LIBS tenvar_app OpenSSL::Crypto
  LOCK proxy-client)
tenvar_install_fake_proxy_client(zrk_api_request_test)

# The answer read as it is printed: split reads and the memory it costs.
tenvar_native_test(zrk_answer_reading_test
  SOURCES zrk_answer_reading_test.cpp
  LIBS tenvar_commands
  LOCK proxy-client)
tenvar_install_fake_proxy_client(zrk_answer_reading_test)

tenvar_native_test(zrk_engine_test
  SOURCES zrk_engine_test.cpp support/log_capture.cpp
  LIBS tenvar_commands
  LOCK proxy-client)
tenvar_install_fake_proxy_client(zrk_engine_test)
tenvar_install_fake_kx(zrk_engine_test)
target_compile_definitions(zrk_engine_test PRIVATE FAKE_KX_PATH="$<TARGET_FILE:fake_kx>")

# From a folder with no companion beside it, so the current folder decides.
tenvar_native_test(zrk_locate_test
  SOURCES zrk_locate_test.cpp
  LIBS tenvar_commands
  LOCK proxy-client)
set_target_properties(zrk_locate_test PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/zrk_alone)
target_compile_definitions(zrk_locate_test PRIVATE FAKE_KX_PATH="$<TARGET_FILE:fake_kx>")
add_dependencies(zrk_locate_test fake_kx)

# Both commands through the real dispatcher and its blocking pool.
tenvar_native_test(zrk_repl_test
  SOURCES zrk_repl_test.cpp
  LIBS nlohmann_json::nlohmann_json OpenSSL::Crypto
  LOCK proxy-client)
target_compile_definitions(zrk_repl_test PRIVATE COMMAND_REPL_PATH="$<TARGET_FILE:command_repl>")
add_dependencies(zrk_repl_test command_repl)
