# The page bundler and the compiled-in asset table; the drawn icon and the
# committed bundle icons.
tenvar_native_test(assets_test
  SOURCES assets_test.cpp
  LIBS tenvar_assets tenvar_asset_tools)
target_compile_definitions(assets_test PRIVATE
  PAGE_BUNDLE_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/page_bundle"
  PAGE_SOURCE_DIR="${PROJECT_SOURCE_DIR}/src"
  PAGE_PRELUDE="${TENVAR_GENERATED_DIR}/page/build-settings.js")

tenvar_native_test(icons_test
  SOURCES icons_test.cpp
  LIBS tenvar_app_icon tenvar_icon_tools)
target_compile_definitions(icons_test PRIVATE BUNDLE_ICON_DIR="${PROJECT_SOURCE_DIR}/icons")
