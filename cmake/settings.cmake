# Every value the system treats as a build setting lives here, once. The build
# turns them into a C++ header for the native side and a script that the page
# bundle loads before its own scripts. Defaults under reserved example domains
# and documentation addresses stand in where the real value is the operator's.

set(TENVAR_API_ORIGIN "https://api.example.com" CACHE STRING
  "Origin of the service API; analytics is posted there too")
set(TENVAR_SITE_ORIGIN "https://www.example.com" CACHE STRING
  "Origin of the service's main web site (bypass lists, update manifest)")
set(TENVAR_DEFAULT_REMOTE_HOST "203.0.113.10" CACHE STRING
  "IPv4 address of the main tunnel server: INI default, fixed server entry, page fallback host")
set(TENVAR_DEFAULT_TIME_URL "http://example.com" CACHE STRING
  "Plain-HTTP site whose Date header the tunnel client reads")
set(TENVAR_DEFAULT_INI_KEY "5E3A9C07D14B8F62E0C7A35B91D46F08C2E95A7D3B60F14E8A27C5D09B3E6F71" CACHE STRING
  "Default tunnel key written to the INI [security] section")
set(TENVAR_DEFAULT_CLIENT_AUTH_KEY "bluefrogpass47" CACHE STRING
  "Default client password written to the INI [client_auth] section")
set(TENVAR_DEFAULT_ANALYTICS_APP_ID "a61c0b4e29d8f375" CACHE STRING
  "Analytics application id (16 lower-case hex digits) when none is known")
set(TENVAR_REGISTRATION_TOKEN "tvreg-example-token01" CACHE STRING
  "21-character token that registration requests carry as X-ZRK-Token")
# Build folders configured before the setting took this form still hold the
# earlier placeholder (an engine configuration this client cannot read).
if(DEFINED CACHE{TENVAR_ZRK_BOOTSTRAP_CONFIG} AND
   "$CACHE{TENVAR_ZRK_BOOTSTRAP_CONFIG}" MATCHES "^eyJsb2ciOnsibG9nbGV2ZWwiOiJ3YXJuaW5nIn0s")
  unset(TENVAR_ZRK_BOOTSTRAP_CONFIG CACHE)
endif()
# The partner channel's bootstrap configuration: standard Base64 (padded, one
# line) of a subscription, one ss:// URI a line (SIP002, chacha20-ietf-poly1305,
# no plugin), through whose servers -zrkapi reaches the API. Anything else is
# refused with an error answer, never sent directly. The placeholder names
# documentation addresses and a made-up password.
set(TENVAR_ZRK_BOOTSTRAP_CONFIG "c3M6Ly9ZMmhoWTJoaE1qQXRhV1YwWmkxd2IyeDVNVE13TlRwd2JHRmpaV2h2YkdSbGNpMXdZWEowYm1WeUxYQmhjM04zYjNKa0AxOTIuMC4yLjEwOjgzODgjcGFydG5lci1wbGFjZWhvbGRlci0xCnNzOi8vWTJoaFkyaGhNakF0YVdWMFppMXdiMng1TVRNd05UcHdiR0ZqWldodmJHUmxjaTF3WVhKMGJtVnlMWEJoYzNOM2IzSmtAMTk4LjUxLjEwMC4xMDo4Mzg4I3BhcnRuZXItcGxhY2Vob2xkZXItMgo=" CACHE STRING
  "Base64 ss:// subscription through which the partner channel reaches the API")
set(TENVAR_TELEGRAM_URL "https://telegram.example.net/tenvar" CACHE STRING
  "The service's Telegram channel")
set(TENVAR_VK_URL "https://vk.example.net/tenvar" CACHE STRING
  "The service's VK page")
set(TENVAR_LEGAL_SITE_ORIGIN "https://legal.example.org" CACHE STRING
  "Origin of the service's second web site (legal pages, download page)")
set(TENVAR_APP_BUILD "2026.7" CACHE STRING
  "Build label shown beside the version on the about screen")
set(TENVAR_PACKAGE_MAINTAINER "Tenvar team <packages@tenvar.example>" CACHE STRING
  "Maintainer of the Debian package: a name and an e-mail address")
# The version is the project's own; it is not a cache variable so it cannot drift.
set(TENVAR_APP_VERSION "${PROJECT_VERSION}")

# Native side: every setting. Page: only what the page itself uses.
set(_tenvar_native_settings
  API_ORIGIN SITE_ORIGIN DEFAULT_REMOTE_HOST DEFAULT_TIME_URL
  DEFAULT_INI_KEY DEFAULT_CLIENT_AUTH_KEY DEFAULT_ANALYTICS_APP_ID ZRK_BOOTSTRAP_CONFIG
  APP_VERSION)
set(_tenvar_page_settings
  API_ORIGIN SITE_ORIGIN DEFAULT_REMOTE_HOST DEFAULT_ANALYTICS_APP_ID
  DEFAULT_TIME_URL DEFAULT_INI_KEY DEFAULT_CLIENT_AUTH_KEY
  REGISTRATION_TOKEN ZRK_BOOTSTRAP_CONFIG TELEGRAM_URL VK_URL LEGAL_SITE_ORIGIN
  APP_VERSION APP_BUILD)

function(_tenvar_cxx_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

function(_tenvar_js_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "'" "\\'" value "${value}")
  string(REPLACE "<" "\\x3c" value "${value}")
  set(${out} "'${value}'" PARENT_SCOPE)
endfunction()

set(TENVAR_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")

set(_cxx "// Generated from cmake/settings.cmake; edit the cache variables, not this file.\n")
string(APPEND _cxx "#pragma once\n\n#include <string_view>\n\nnamespace tenvar::settings {\n\n")
foreach(name IN LISTS _tenvar_native_settings)
  string(TOLOWER "${name}" lower)
  _tenvar_cxx_literal(lit "${TENVAR_${name}}")
  string(APPEND _cxx "inline constexpr std::string_view k_${lower} = ${lit};\n")
endforeach()
string(APPEND _cxx "\n}  // namespace tenvar::settings\n")
file(CONFIGURE OUTPUT "${TENVAR_GENERATED_DIR}/tenvar/build_settings.hpp" CONTENT "${_cxx}" @ONLY)

set(_js "// Generated from cmake/settings.cmake; edit the cache variables, not this file.\n")
string(APPEND _js "var BuildSettings = Object.freeze({\n")
foreach(name IN LISTS _tenvar_page_settings)
  _tenvar_js_literal(lit "${TENVAR_${name}}")
  string(APPEND _js "  ${name}: ${lit},\n")
endforeach()
string(APPEND _js "});\n")
file(CONFIGURE OUTPUT "${TENVAR_GENERATED_DIR}/page/build-settings.js" CONTENT "${_js}" @ONLY)

add_library(tenvar_build_settings INTERFACE)
target_include_directories(tenvar_build_settings INTERFACE "${TENVAR_GENERATED_DIR}")
