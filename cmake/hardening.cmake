# Hardening as Debian builds its own packages: PIE, full RELRO (read-only
# relocations and immediate binding), stack protector, _FORTIFY_SOURCE.
# The tests check the result on the built binaries with readelf.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
# _FORTIFY_SOURCE needs optimisation, and gets in the way of AddressSanitizer.
if(NOT EXERCISER_SANITIZE AND NOT EXERCISER_FUZZ)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)

# No build or source path in the binaries (debug information, __FILE__):
# two builds of one commit, wherever they are made, are the same.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
