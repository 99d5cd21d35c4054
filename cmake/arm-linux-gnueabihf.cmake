# Cross-building for 32-bit ARM Linux, hard-float (armhf), with Debian's
# cross compiler (g++-arm-linux-gnueabihf) and its multiarch armhf libraries
# (dpkg --add-architecture armhf; libi2c-dev:armhf). The tests are off by
# default here: this file alone builds the shipped programs.
#
# The core is the Raspberry Pi 2's (Cortex-A7): Debian's armhf baseline is
# ARMv7-A with VFPv3-D16 and Thumb-2, so ARMv6 boards (Pi 1, Zero) need a
# build on the board itself.
set(CMAKE_SYSTEM_PROCESSOR armhf)
set(EXERCISER_TRIPLET arm-linux-gnueabihf)
set(EXERCISER_QEMU qemu-arm)
set(EXERCISER_CPU cortex-a7)
# -Wno-psabi: GCC 7.1's ABI note is moot, as one compiler builds every object.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
