# Our own targets build with warnings as errors; third-party headers come from
# system include paths and are exempt.
add_library(tenvar_warnings INTERFACE)
target_compile_options(tenvar_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor
  -Wold-style-cast -Woverloaded-virtual -Wimplicit-fallthrough -Werror)
