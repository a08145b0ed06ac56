# Sourced by scripts/package and scripts/test: the CMake arguments of one
# product build. Debian's flags for programs that face the network or hold a
# capability (stack protector, fortified functions, full RELRO with immediate
# binding), taken from the sources' folder so that -ffile-prefix-map leaves no
# build path in the programs; the project's own flags (warnings, the build
# type's optimisation) come on top from the targets. No debug information:
# the package strips it and nothing the tests run reads it. The test build
# takes the same arguments, so that the package is made from its objects
# without compiling anything again.
#   product_build_args ROOT: sets the array product_build_args_out
product_build_args() {
  local root=$1 cppflags cflags cxxflags ldflags
  flag() {
    (cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1") |
      sed -E 's/(^| )-g( |$)/ /g'
  }
  cppflags=$(flag CPPFLAGS)
  cflags=$(flag CFLAGS)
  cxxflags=$(flag CXXFLAGS)
  ldflags=$(flag LDFLAGS)
  unset -f flag
  product_build_args_out=(
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
    "-DCMAKE_C_FLAGS=$cppflags $cflags" "-DCMAKE_CXX_FLAGS=$cppflags $cxxflags"
    "-DCMAKE_EXE_LINKER_FLAGS=$ldflags")
}
