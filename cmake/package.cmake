# Debian package for the board (armhf) or the build machine:
# pca9685-exercise_<version>_<arch>.deb, installing under /usr, with its
# Depends computed by dpkg-shlibdeps from the binaries.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pca9685-exercise)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "exercise pattern for a PCA9685 PWM controller on I2C")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Drives a PCA9685 16-channel, 12-bit PWM controller at I2C address 0x7F\n\
through an endless exercise pattern: servo sweeps on channels 6-11 and\n\
ramps on channels 0-5. Includes pca9685-probe, which says what answers on\n\
the bus and finds a PCA9685 at another address; a virtual PCA9685 that runs\n\
any unchanged program (pca9685-virtual, pca9685-exercise-virtual) and\n\
records a real bus (pca9685-virtual --record); pca9685-plot, which draws a\n\
trace as SVG; pca9685-vcd, which writes it as a Value Change Dump for\n\
PulseView, GTKWave and sigrok; and pca9685-check, which says whether the\n\
outputs kept to a servo's range, a frequency, whole updates and uncut\n\
pulses, for a person or for CI.")
set(CPACK_PACKAGE_CONTACT "pca9685-exercise maintainers <maintainers@pca9685-exercise.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# i2c-tools brings i2cdetect, and on plain Debian the i2c group with the
# udev rule that gives it /dev/i2c-*.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS i2c-tools)
# What the README's examples use: Python's smbus2 on the virtual chip, and
# sigrok and PulseView on the waveforms.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-smbus2, sigrok-cli, pulseview")
# The bus library ships in this package; dpkg-shlibdeps finds it here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/buslib)
set(CPACK_STRIP_FILES ON)
# Two builds of a commit give the same bytes: every time stamp in the
# package is the commit's (read when cpack runs), and no build or source
# path reaches the binaries.
configure_file(${CMAKE_CURRENT_LIST_DIR}/package_time.cmake.in ${CMAKE_BINARY_DIR}/CPackPackageTime.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackPackageTime.cmake)

include(CPack)
