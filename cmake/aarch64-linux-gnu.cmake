# Cross-building for 64-bit ARM Linux (arm64), the default image of
# Raspberry Pi OS on the Pi 3, 4, 5 and Zero 2 W, with Debian's cross
# compiler (g++-aarch64-linux-gnu) and its multiarch arm64 libraries
# (dpkg --add-architecture arm64; libi2c-dev:arm64). The tests are off by
# default here: this file alone builds the shipped programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(EXERCISER_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${EXERCISER_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Built programs run under qemu-user with the sysroot's dynamic loader and
# C library, as the armhf build does; the core is the Pi 3's (Cortex-A53),
# the oldest that runs 64-bit Raspberry Pi OS.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -cpu cortex-a53 -L ${EXERCISER_SYSROOT} -E LD_LIBRARY_PATH=${EXERCISER_SYSROOT}/lib)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
