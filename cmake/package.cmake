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
ramps on channels 0-5. Includes a virtual PCA9685 (libvpca9685.so, run with\n\
pca9685-exercise-virtual) and pca9685-plot, which draws a trace as SVG.")
set(CPACK_PACKAGE_CONTACT "pca9685-exercise maintainers <maintainers@pca9685-exercise.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# i2c-tools brings i2cdetect, and on plain Debian the i2c group with the
# udev rule that gives it /dev/i2c-*.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS i2c-tools)
# The bus library ships in this package; dpkg-shlibdeps finds it here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/buslib)
set(CPACK_STRIP_FILES ON)
# Two builds of a commit give the same bytes: every time stamp in the
# package is the commit's (read when cpack runs), and no build or source
# path reaches the binaries.
configure_file(${CMAKE_CURRENT_LIST_DIR}/package_time.cmake.in ${CMAKE_BINARY_DIR}/CPackPackageTime.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackPackageTime.cmake)

include(CPack)
