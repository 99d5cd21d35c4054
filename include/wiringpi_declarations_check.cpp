// Compiled only where the real wiringPi headers are installed: each of the
// five functions declared twice, by the library and by us, with C linkage.
// Any difference in a parameter or result is a compile error.
#include <wiringPi.h>
#include <wiringPiI2C.h>

#include <type_traits>

#include "pca9685/wiringpi.h"

static_assert(std::is_same_v<decltype(&wiringPiSetup), int (*)(void)>);
static_assert(std::is_same_v<decltype(&wiringPiI2CSetup), int (*)(int)>);
static_assert(std::is_same_v<decltype(&wiringPiI2CWriteReg8), int (*)(int, int, int)>);
static_assert(std::is_same_v<decltype(&wiringPiI2CReadReg8), int (*)(int, int)>);
static_assert(std::is_same_v<decltype(&delay), void (*)(unsigned int)>);
