# The Windows build (see cmake/toolchain-mingw-w64.cmake): the headless parts.
# The shell needs a web-view SDK that is not available here; OpenSSL and
# libcurl are not packaged for mingw, so the commands use the system's own
# primitives instead and the companion programs libgcrypt and WinHTTP.

# Windows 10 APIs (SetThreadDescription, GetCurrentThreadStackLimits); Win32
# calls take UTF-16, so the W functions are named explicitly throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

find_package(Threads REQUIRED)

# Header-only libraries from the host's Debian packages. Only their own folders
# are exposed, so the host's C library headers never reach the cross compiler.
set(TENVAR_WIN_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${TENVAR_WIN_HEADERS})
foreach(entry nlohmann asio asio.hpp spdlog fmt)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/setup-deps")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${TENVAR_WIN_HEADERS}/${entry} SYMBOLIC)
endforeach()

add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${TENVAR_WIN_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# spdlog and fmt in their header-only modes.
add_library(tenvar_spdlog INTERFACE)
target_include_directories(tenvar_spdlog SYSTEM INTERFACE ${TENVAR_WIN_HEADERS})
target_compile_definitions(tenvar_spdlog INTERFACE SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY)

add_library(tenvar_asio INTERFACE)
target_include_directories(tenvar_asio SYSTEM INTERFACE ${TENVAR_WIN_HEADERS})
target_compile_definitions(tenvar_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(tenvar_asio INTERFACE Threads::Threads ws2_32 mswsock)

# GoogleTest built from Debian's sources with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
# Its own build defines the GTest:: names used below.
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Windows programs run under Wine in a prefix of this build's own, headless.
set(TENVAR_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE
  @ONLY)

add_subdirectory(backend/platform/win32)


# Parts with no system contact at all, so their Linux tests run here too.
add_library(tenvar_vpn_manager STATIC backend/src/vpn_manager/vpn_manager.cpp)
target_include_directories(tenvar_vpn_manager PUBLIC ${PROJECT_SOURCE_DIR}/backend/src/vpn_manager/include)
target_link_libraries(tenvar_vpn_manager PRIVATE tenvar_warnings)
add_library(tenvar_decode STATIC backend/decode/decode.cpp)
target_include_directories(tenvar_decode PUBLIC ${PROJECT_SOURCE_DIR}/backend/decode/include)
target_link_libraries(tenvar_decode
  PUBLIC tenvar_platform nlohmann_json::nlohmann_json PRIVATE tenvar_warnings)
add_library(tenvar_shell_command STATIC backend/shell/command.cpp backend/shell/semver.cpp)
target_include_directories(tenvar_shell_command PUBLIC ${PROJECT_SOURCE_DIR}/backend/shell/include)
target_link_libraries(tenvar_shell_command PUBLIC tenvar_decode PRIVATE tenvar_warnings)

# --- The commands, analytics and the dispatcher ---------------------------
add_library(tenvar_app_identity INTERFACE)
target_include_directories(tenvar_app_identity
  INTERFACE ${PROJECT_SOURCE_DIR}/backend/config/identity/include)
target_link_libraries(tenvar_app_identity INTERFACE tenvar_build_settings)

# Where Linux uses OpenSSL and libcurl the system serves: Base64 through
# crypt32, SHA-1 and random bytes through BCrypt, HTTP through WinHTTP, links
# through rundll32 (backend/platform/win32/link_opener.cpp).
include(${PROJECT_SOURCE_DIR}/backend/sources.cmake)
add_library(tenvar_analytics STATIC ${TENVAR_ANALYTICS_SOURCES}
  backend/src/analytics/send_event_winhttp.cpp)
target_include_directories(tenvar_analytics PUBLIC ${PROJECT_SOURCE_DIR}/backend/src/analytics/include)
target_link_libraries(tenvar_analytics
  PUBLIC tenvar_platform nlohmann_json::nlohmann_json
  PRIVATE tenvar_app_identity tenvar_build_settings winhttp tenvar_warnings)

# The shell's call routing without a window: what the dispatcher and the
# command driver need of it.
add_library(tenvar_shell_routing STATIC backend/shell/acl.cpp backend/shell/bridge.cpp)
target_link_libraries(tenvar_shell_routing
  PUBLIC tenvar_shell_command tenvar_asio PRIVATE tenvar_warnings)

add_library(tenvar_commands STATIC ${TENVAR_COMMANDS_SOURCES}
  backend/src/commands/base64_crypt32.cpp backend/src/commands/system_crypto_bcrypt.cpp)
target_include_directories(tenvar_commands PUBLIC ${PROJECT_SOURCE_DIR}/backend/src/commands/include)
target_link_libraries(tenvar_commands
  PUBLIC tenvar_vpn_manager tenvar_analytics tenvar_decode tenvar_platform
    tenvar_build_settings
  PRIVATE crypt32 bcrypt tenvar_warnings)

# The command table and the share host; the window's own handlers come with
# the shell.
add_library(tenvar_app STATIC backend/src/main/dispatch_command.cpp
  backend/src/main/share_host.cpp)
target_include_directories(tenvar_app PUBLIC ${PROJECT_SOURCE_DIR}/backend/src/main/include)
target_link_libraries(tenvar_app PUBLIC tenvar_commands tenvar_shell_routing
  PRIVATE tenvar_warnings)
# --- end of the commands -----------------------------------------------------

# The companion programs. libgcrypt stands in for OpenSSL; Debian's mingw
# packages carry static archives, so the programs stay single files.
find_library(TENVAR_GCRYPT_LIB NAMES libgcrypt.a REQUIRED)
find_library(TENVAR_GPG_ERROR_LIB NAMES libgpg-error.a REQUIRED)
add_library(tenvar_gcrypt INTERFACE)
target_link_libraries(tenvar_gcrypt INTERFACE ${TENVAR_GCRYPT_LIB} ${TENVAR_GPG_ERROR_LIB} ws2_32)
add_subdirectory(companion)

include(CTest)
if(BUILD_TESTING)
  include(GoogleTest)
  # The fake companions and desktop tools, and the command driver.
  add_subdirectory(tests/fixtures)
  add_subdirectory(tests/tools)
  add_subdirectory(tests/platform)
  add_subdirectory(tests/win32)
endif()
