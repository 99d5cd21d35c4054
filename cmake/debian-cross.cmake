# What the cross toolchain files share: Debian's cross compiler for the
# triplet EXERCISER_TRIPLET and its multiarch libraries, and the built
# programs run under qemu-user (EXERCISER_QEMU, on the core EXERCISER_CPU)
# with the sysroot's dynamic loader and C library, which may be of another
# release than the multiarch ones: a loader and a C library must come from
# the same build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${EXERCISER_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${EXERCISER_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${EXERCISER_TRIPLET})

# The cross sysroot, then the machine's multiarch tree for libraries such
# as libi2c (/usr/lib/<triplet>).
set(EXERCISER_SYSROOT /usr/${EXERCISER_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${EXERCISER_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${EXERCISER_QEMU} -cpu ${EXERCISER_CPU} -L ${EXERCISER_SYSROOT}
                                  -E LD_LIBRARY_PATH=${EXERCISER_SYSROOT}/lib)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
