# Warnings for our own targets only, never for packaged libraries.
add_library(kestal_warnings INTERFACE)
target_compile_options(kestal_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wimplicit-fallthrough -Wno-missing-field-initializers)
if(KESTAL_WERROR)
  target_compile_options(kestal_warnings INTERFACE -Werror)
endif()
