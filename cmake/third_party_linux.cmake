# Third-party libraries of the Linux build: Debian's packages.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(spdlog REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(DBUSMENU REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4)

# spdlog and fmt in their header-only modes, as on Windows: the few sources
# that log compile their part, and no program loads the two shared libraries
# (their symbol bindings were a large share of a companion's start).
add_library(tenvar_spdlog INTERFACE)
target_compile_definitions(tenvar_spdlog INTERFACE SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY)
target_link_libraries(tenvar_spdlog INTERFACE Threads::Threads)

# Standalone Asio is header-only; this target carries its mode switch.
add_library(tenvar_asio INTERFACE)
target_compile_definitions(tenvar_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(tenvar_asio INTERFACE Threads::Threads)
