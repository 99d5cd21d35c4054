// Start-up and the exercise pattern: servo sweeps on channels 6-11, then two
// ramp pairs (1/2 with companion 0, 3/4 with companion 5). Channels 12-15 are
// never written. There is no wait: the bus transfers set the pace.
#include "exercise.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pca9685.h"
#include "pca9685/registers.h"
#include "pca9685/wiringpi.h"

// A0-A5 all tied high.
static constexpr int CONTROLLER_ADDRESS = 0x7F;
static constexpr float OUTPUT_FREQUENCY_HZ = 330.0f;

// At 330 Hz one count is about 0.74 us: 675 is about 0.5 ms, 3378 about 2.5 ms.
static constexpr std::uint16_t SWEEP_FIRST = 675;
static constexpr std::uint16_t SWEEP_LAST = 3378;
static constexpr std::uint8_t SWEEP_CHANNEL_FIRST = 6;
static constexpr std::uint8_t SWEEP_CHANNEL_LAST = 11;
static constexpr std::uint16_t RAMP_TOP = 4095;
static constexpr std::uint16_t COMPANION_VALUE = 4095;

// A start-up that fails on the bus is tried again from the mode reset, this
// many times in all and this far apart, before the program gives up.
static constexpr int STARTUP_ATTEMPTS = 3;
static constexpr unsigned STARTUP_RETRY_MS = 10;

// The program only ever ends by being killed, so each line goes out at once.
static void report(const char *line)
{
    std::puts(line);
    std::fflush(stdout);
}

bool exercise_startup()
{
    // wiringPi ends the process with its own message when a set-up fails,
    // unless WIRINGPI_CODES is in the environment as wiringPiSetup runs;
    // then the calls return -1 and the program says what failed. A value
    // the user set is kept.
    setenv("WIRINGPI_CODES", "1", 0);
    // The I2C bus does not depend on the library's own set-up: go on.
    if (wiringPiSetup() == -1)
        report("init wiringPi error");
    i2c_Fd = wiringPiI2CSetup(CONTROLLER_ADDRESS);
    if (i2c_Fd == -1) {
        report("init iic error!");
        return false;
    }
    // A chip left at another prescale (the power-on one is about 200 Hz)
    // would stretch every servo pulse past its end stop: no channel is
    // written until every step of the mode and frequency set-up was taken.
    for (int attempt = 1;; ++attempt) {
        if (pca_write(PCA9685_MODE1, 0x00) && pca_setfreq(OUTPUT_FREQUENCY_HZ))
            return true;
        if (attempt == STARTUP_ATTEMPTS) {
            report("init pca9685 error");
            return false;
        }
        delay(STARTUP_RETRY_MS);
    }
}

// The held channel is written with 0 before every step of the ramped one.
static void ramp(std::uint8_t held, std::uint8_t ramped)
{
    for (std::uint16_t counter = 0; counter < RAMP_TOP; ++counter) {
        pca_setpwm(held, 0, 0);
        pca_setpwm(ramped, 0, counter);
    }
    for (std::uint16_t counter = RAMP_TOP; counter != 0; --counter) {
        pca_setpwm(held, 0, 0);
        pca_setpwm(ramped, 0, counter);
    }
}

static void ramp_pair(std::uint8_t companion, std::uint8_t first, std::uint8_t second)
{
    pca_setpwm(companion, 0, COMPANION_VALUE);
    ramp(first, second);
    ramp(second, first);
}

void exercise_pass()
{
    for (std::uint8_t channel = SWEEP_CHANNEL_FIRST; channel <= SWEEP_CHANNEL_LAST; ++channel)
        for (std::uint16_t counter = SWEEP_FIRST; counter <= SWEEP_LAST; ++counter)
            pca_setpwm(channel, 0, counter);
    ramp_pair(0, 1, 2);
    ramp_pair(5, 3, 4);
}
