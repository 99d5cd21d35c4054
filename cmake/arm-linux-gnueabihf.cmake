# Cross-building for 32-bit ARM Linux, hard-float (armhf), with Debian's
# cross compiler (g++-arm-linux-gnueabihf) and its multiarch armhf libraries
# (dpkg --add-architecture armhf; libi2c-dev:armhf). The tests are off by
# default here: this file alone builds the shipped programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armhf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# The cross sysroot, then the machine's multiarch tree for libraries such
# as libi2c (/usr/lib/arm-linux-gnueabihf).
set(EXERCISER_SYSROOT /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH ${EXERCISER_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Built programs run under qemu-user with the sysroot's dynamic loader, and
# its C library ahead of the multiarch one (libc6:armhf), which may be of
# another release: a loader and a C library must come from the same build.
# The core is the Raspberry Pi 2's (Cortex-A7): Debian's armhf baseline is
# ARMv7-A with VFPv3-D16 and Thumb-2, so ARMv6 boards (Pi 1, Zero) need a
# build on the board itself.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu cortex-a7 -L ${EXERCISER_SYSROOT} -E LD_LIBRARY_PATH=${EXERCISER_SYSROOT}/lib)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
