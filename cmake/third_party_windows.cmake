# Third-party libraries of the Windows cross build (cmake/toolchain-mingw-w64.cmake).
# OpenSSL and libcurl are not packaged for mingw, so the commands use the
# system's own primitives instead and the companion programs libgcrypt and WinHTTP.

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
# Its own build defines the GTest:: names the tests link.
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Windows programs run under Wine in a prefix of this build's own, headless.
set(TENVAR_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE
  @ONLY)

# libgcrypt stands in for OpenSSL in the companion programs; Debian's mingw
# packages carry static archives, so the programs stay single files.
find_library(TENVAR_GCRYPT_LIB NAMES libgcrypt.a REQUIRED)
find_library(TENVAR_GPG_ERROR_LIB NAMES libgpg-error.a REQUIRED)
add_library(tenvar_gcrypt INTERFACE)
target_link_libraries(tenvar_gcrypt INTERFACE ${TENVAR_GCRYPT_LIB} ${TENVAR_GPG_ERROR_LIB} ws2_32)
