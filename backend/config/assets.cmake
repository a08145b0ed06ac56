# The compiled-in page and icon. Build tools draw the icon and bundle src/ into
# the asset table; the two libraries hold the generated data.
find_package(PNG REQUIRED)

set(_tenvar_tools ${CMAKE_CURRENT_SOURCE_DIR}/tools)
set(_tenvar_generated_config ${TENVAR_GENERATED_DIR}/config)

# Build-time code, also linked by the tests that check it.
add_library(tenvar_asset_tools STATIC
  ${_tenvar_tools}/brotli_compress.cpp
  ${_tenvar_tools}/css_inline.cpp
  ${_tenvar_tools}/generated_source.cpp
  ${_tenvar_tools}/page_bundle.cpp
  ${_tenvar_tools}/page_source.cpp)
target_include_directories(tenvar_asset_tools PUBLIC ${_tenvar_tools}/include)
target_link_libraries(tenvar_asset_tools PUBLIC tenvar_platform PkgConfig::BROTLI OpenSSL::Crypto
  PRIVATE tenvar_warnings)

add_library(tenvar_icon_tools STATIC
  ${_tenvar_tools}/icon_drawing.cpp
  ${_tenvar_tools}/ico_file.cpp
  ${_tenvar_tools}/png_encode.cpp)
target_include_directories(tenvar_icon_tools PUBLIC ${_tenvar_tools}/include)
target_link_libraries(tenvar_icon_tools PUBLIC tenvar_platform PNG::PNG PRIVATE tenvar_warnings)

add_executable(tenvar_asset_gen ${_tenvar_tools}/asset_gen.cpp)
target_link_libraries(tenvar_asset_gen PRIVATE tenvar_asset_tools tenvar_warnings)

add_executable(tenvar_icon_gen ${_tenvar_tools}/icon_gen.cpp)
target_link_libraries(tenvar_icon_gen PRIVATE tenvar_icon_tools tenvar_asset_tools tenvar_warnings)

# The asset table: rebuilt when any page source or the settings prelude changes.
set(_tenvar_page_dir ${PROJECT_SOURCE_DIR}/src)
set(_tenvar_page_prelude ${TENVAR_GENERATED_DIR}/page/build-settings.js)
file(GLOB_RECURSE _tenvar_page_sources CONFIGURE_DEPENDS ${_tenvar_page_dir}/*)
add_custom_command(
  OUTPUT ${_tenvar_generated_config}/asset_table.cpp
  COMMAND tenvar_asset_gen ${_tenvar_page_dir} ${_tenvar_page_prelude}
          ${_tenvar_generated_config}/asset_table.cpp
  DEPENDS tenvar_asset_gen ${_tenvar_page_sources} ${_tenvar_page_prelude}
  COMMENT "Bundling src/ into the asset table"
  VERBATIM)

add_custom_command(
  OUTPUT ${_tenvar_generated_config}/window_icon.cpp
  COMMAND tenvar_icon_gen --window-icon ${_tenvar_generated_config}/window_icon.cpp
  DEPENDS tenvar_icon_gen
  COMMENT "Drawing the window icon"
  VERBATIM)

add_library(tenvar_assets STATIC
  app_assets.cpp
  asset_source.cpp
  ${_tenvar_generated_config}/asset_table.cpp)
target_include_directories(tenvar_assets PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tenvar_assets PUBLIC tenvar_shell_core PRIVATE PkgConfig::BROTLI tenvar_warnings)

add_library(tenvar_app_icon STATIC
  app_icon.cpp
  ${_tenvar_generated_config}/window_icon.cpp)
target_include_directories(tenvar_app_icon PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tenvar_app_icon PUBLIC tenvar_shell_core PRIVATE tenvar_warnings)

# Redraws the committed icons/ after a change to the drawing; the icon tests
# fail until it has been run.
add_custom_target(tenvar_bundle_icons
  COMMAND tenvar_icon_gen --bundle ${PROJECT_SOURCE_DIR}/icons
  COMMENT "Drawing the bundle icons into icons/"
  VERBATIM)
