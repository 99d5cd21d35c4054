# Cross-building for 64-bit ARM Linux (arm64), the default image of
# Raspberry Pi OS on the Pi 3, 4, 5 and Zero 2 W, with Debian's cross
# compiler (g++-aarch64-linux-gnu) and its multiarch arm64 libraries
# (dpkg --add-architecture arm64; libi2c-dev:arm64). The tests are off by
# default here: this file alone builds the shipped programs.
#
# The core is the Pi 3's (Cortex-A53), the oldest that runs 64-bit
# Raspberry Pi OS.
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(EXERCISER_TRIPLET aarch64-linux-gnu)
set(EXERCISER_QEMU qemu-aarch64)
set(EXERCISER_CPU cortex-a53)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
