# Cross-building for 32-bit ARM Linux, hard-float (armhf), with Debian's
# cross compiler (g++-arm-linux-gnueabihf) and its multiarch armhf libraries
# (dpkg --add-architecture armhf; libi2c-dev:armhf).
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
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${EXERCISER_SYSROOT} -E LD_LIBRARY_PATH=${EXERCISER_SYSROOT}/lib)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
