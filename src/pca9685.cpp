// PCA9685 driver: register access, then the channel and frequency operations
// built on it. Every register access is one SMBus byte-data transaction.
#include "pca9685.h"

#include <cmath>

#include "pca9685/registers.h"
#include "pca9685/wiringpi.h"

int i2c_Fd = -1;

// Real oscillators run fast of the nominal 25 MHz; asking for 8% less lands
// nearer the requested frequency on a typical chip.
static constexpr double FREQUENCY_CORRECTION = 0.92;

bool pca_write(std::uint8_t reg, std::uint8_t value)
{
    return wiringPiI2CWriteReg8(i2c_Fd, reg, value) != -1;
}

// The library's own result: the register byte, or -1 when the transaction
// failed, which a byte cannot tell apart from a register holding 0xFF.
static int pca_read_result(std::uint8_t reg)
{
    return wiringPiI2CReadReg8(i2c_Fd, reg);
}

std::uint8_t pca_read(std::uint8_t reg)
{
    return static_cast<std::uint8_t>(pca_read_result(reg));
}

static std::uint8_t prescale_for(float freq)
{
    const float corrected = static_cast<float>(freq * FREQUENCY_CORRECTION);
    double x = PCA9685_OSC_HZ;
    x /= PCA9685_COUNTS;
    x /= corrected;
    x -= 1.0;
    const double rounded = std::floor(x + 0.5);
    // Clamp rather than wrap: a wrapped byte is a wildly wrong frequency.
    if (!(rounded >= PCA9685_PRESCALE_MIN))
        return PCA9685_PRESCALE_MIN;
    if (rounded > PCA9685_PRESCALE_MAX)
        return PCA9685_PRESCALE_MAX;
    return static_cast<std::uint8_t>(rounded);
}

bool pca_setfreq(float freq)
{
    if (!std::isfinite(freq) || !(freq > 0.0f))
        return false;
    const std::uint8_t prescale = prescale_for(freq);

    const int mode = pca_read_result(PCA9685_MODE1);
    // Writing back a failed read's 0xFF would set EXTCLK, which only a power
    // cycle clears, and leave every output stopped.
    if (mode == -1)
        return false;
    const auto oldmode = static_cast<std::uint8_t>(mode);

    // PRE_SCALE takes writes only while the oscillator is off (SLEEP set).
    // RESTART is left clear here: writing 1 to it would restart the outputs.
    // A step that fails leaves the rest unwritten: the caller starts over.
    if (!pca_write(PCA9685_MODE1, static_cast<std::uint8_t>((oldmode & ~MODE1_RESTART) | MODE1_SLEEP)) ||
        !pca_write(PCA9685_PRESCALE, prescale) || !pca_write(PCA9685_MODE1, oldmode))
        return false;
    // The oscillator needs 500 us after SLEEP clears before RESTART may be set.
    delay(2);
    return pca_write(PCA9685_MODE1, static_cast<std::uint8_t>(oldmode | MODE1_RESTART | MODE1_AI | MODE1_ALLCALL));
}

// The exercise cycle's only operation, made hundreds of thousands of times a
// pass: flattened, so that its four pca_write calls cost no more than four
// direct calls into the bus library.
__attribute__((flatten)) void pca_setpwm(std::uint8_t channel, std::uint32_t on, std::uint32_t off)
{
    // Beyond channel 15 the address arithmetic reaches ALL_LED and PRE_SCALE.
    if (channel >= PCA9685_CHANNELS)
        return;
    // Counts go out unmasked: bit 4 of each high byte (count bit 12) is the
    // controller's full-on / full-off bit, and a caller may mean it.
    pca_write(LED_N_ON_L(channel), on & 0xFF);
    pca_write(LED_N_ON_H(channel), (on >> 8) & 0xFF);
    pca_write(LED_N_OFF_L(channel), off & 0xFF);
    pca_write(LED_N_OFF_H(channel), (off >> 8) & 0xFF);
}
