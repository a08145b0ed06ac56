# Tests of the tunnel client in companion/. Those that start proxy-client.exe
# (or Kx.exe) take the "proxy-client" lock; the interop test needs Debian's ss-server.
if(NOT TARGET PkgConfig::CPP_HTTPLIB)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

# The configuration cases, against the commands' writer, join the unit tests
# declared in CMakeLists.txt.
target_sources(companion_unit_test PRIVATE companion_config_test.cpp)
target_link_libraries(companion_unit_test PRIVATE tenvar_commands)

tenvar_native_test(companion_process_test
  SOURCES companion_exit_test.cpp companion_zrkapi_test.cpp companion_interop_test.cpp
    companion_route_test.cpp companion_limits_test.cpp
  LIBS tenvar_companion_front tenvar_companion_zrkapi tenvar_commands tenvar_build_settings
    CURL::libcurl OpenSSL::Crypto PkgConfig::CPP_HTTPLIB
  LOCK proxy-client)
target_compile_definitions(companion_process_test PRIVATE
  PROXY_CLIENT_PATH="$<TARGET_FILE:proxy_client>" KX_PATH="$<TARGET_FILE:kx_engine>")
add_dependencies(companion_process_test proxy_client kx_engine)

# The command driver and the real program copied into one folder.
tenvar_native_test(companion_repl_test
  SOURCES companion_repl_test.cpp
  LIBS tenvar_platform CURL::libcurl OpenSSL::Crypto PkgConfig::CPP_HTTPLIB
  LOCK proxy-client)
target_compile_definitions(companion_repl_test PRIVATE
  PROXY_CLIENT_PATH="$<TARGET_FILE:proxy_client>" COMMAND_REPL_PATH="$<TARGET_FILE:command_repl>")
add_dependencies(companion_repl_test proxy_client command_repl)

# The Windows -zrkapi road's HTTP proxy bridge, in front of a real SOCKS5
# front and ss-server.
tenvar_native_test(companion_bridge_test
  SOURCES companion_bridge_test.cpp
  LIBS tenvar_companion_zrkapi tenvar_companion_front CURL::libcurl OpenSSL::Crypto
    PkgConfig::CPP_HTTPLIB)

tenvar_native_test(companion_tun_unit_test
  SOURCES companion_tun_parse_test.cpp companion_tun_port_test.cpp
  LIBS tenvar_companion_tun tenvar_commands OpenSSL::SSL)

# [vpn] mode = vpn: the TUN device in network namespaces of the test's own
# (needs root; without it the tests fail and say why).
tenvar_native_test(companion_tun_test
  SOURCES companion_tun_test.cpp
  LIBS tenvar_commands CURL::libcurl OpenSSL::SSL OpenSSL::Crypto PkgConfig::CPP_HTTPLIB
  LOCK proxy-client)
target_compile_definitions(companion_tun_test PRIVATE
  PROXY_CLIENT_PATH="$<TARGET_FILE:proxy_client>" COMMAND_REPL_PATH="$<TARGET_FILE:command_repl>")
add_dependencies(companion_tun_test proxy_client command_repl)

# UDP datagrams larger than the device's MTU: the fragmenter and the
# reassembler alone, on a clock of the test's own.
tenvar_native_test(companion_tun_frag_unit_test
  SOURCES companion_tun_frag_unit_test.cpp
  LIBS tenvar_companion_tun)

# The same through the real device, against Debian's ss-server (as root).
tenvar_native_test(companion_tun_frag_test
  SOURCES companion_tun_frag_test.cpp
  LIBS tenvar_commands CURL::libcurl OpenSSL::Crypto PkgConfig::CPP_HTTPLIB
  LOCK proxy-client)
target_compile_definitions(companion_tun_frag_test PRIVATE
  PROXY_CLIENT_PATH="$<TARGET_FILE:proxy_client>")
add_dependencies(companion_tun_frag_test proxy_client)

# The device's TCP table at its limits, and a relay kept past 2 MSL (120 s)
# of a connection in TIME-WAIT.
tenvar_native_test(companion_tun_tcp_test
  SOURCES companion_tun_tcp_test.cpp
  LIBS tenvar_commands CURL::libcurl OpenSSL::SSL OpenSSL::Crypto PkgConfig::CPP_HTTPLIB
  LOCK proxy-client
  TIMEOUT 600)
target_compile_definitions(companion_tun_tcp_test PRIVATE PROXY_CLIENT_PATH="$<TARGET_FILE:proxy_client>")
add_dependencies(companion_tun_tcp_test proxy_client)

# The device's share of the loop beside a busy front, and its TCP on the
# library's own functions (root, namespaces of the test's own).
tenvar_native_test(companion_tun_loop_test
  SOURCES companion_tun_loop_test.cpp
  LIBS tenvar_commands CURL::libcurl OpenSSL::Crypto PkgConfig::CPP_HTTPLIB
  LOCK proxy-client)
target_compile_definitions(companion_tun_loop_test PRIVATE PROXY_CLIENT_PATH="$<TARGET_FILE:proxy_client>")
add_dependencies(companion_tun_loop_test proxy_client)
