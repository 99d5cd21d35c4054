// PCA9685 register map and bit names, as the datasheet calls them.
// The driver and the virtual controller both take their addresses from here.
#pragma once

#include <cstdint>

constexpr std::uint8_t PCA9685_MODE1 = 0x00;
constexpr std::uint8_t PCA9685_MODE2 = 0x01;
constexpr std::uint8_t PCA9685_SUBADR1 = 0x02;
constexpr std::uint8_t PCA9685_SUBADR2 = 0x03;
constexpr std::uint8_t PCA9685_SUBADR3 = 0x04;
constexpr std::uint8_t PCA9685_ALLCALLADR = 0x05;
constexpr std::uint8_t PCA9685_LED0_ON_L = 0x06;
constexpr std::uint8_t PCA9685_ALL_LED_ON_L = 0xFA;
constexpr std::uint8_t PCA9685_ALL_LED_ON_H = 0xFB;
constexpr std::uint8_t PCA9685_ALL_LED_OFF_L = 0xFC;
constexpr std::uint8_t PCA9685_ALL_LED_OFF_H = 0xFD;
constexpr std::uint8_t PCA9685_PRESCALE = 0xFE;

constexpr unsigned PCA9685_NUMREGS_PER_CHANNEL = 4;
constexpr unsigned PCA9685_CHANNELS = 16;

// Each channel owns four consecutive registers starting at LED0_ON_L + 4n.
// Arithmetic in 8 bits, as the controller's register pointer wraps.
constexpr std::uint8_t LED_N_ON_L(unsigned n)
{
    return static_cast<std::uint8_t>(PCA9685_LED0_ON_L + PCA9685_NUMREGS_PER_CHANNEL * n);
}
constexpr std::uint8_t LED_N_ON_H(unsigned n) { return static_cast<std::uint8_t>(LED_N_ON_L(n) + 1); }
constexpr std::uint8_t LED_N_OFF_L(unsigned n) { return static_cast<std::uint8_t>(LED_N_ON_L(n) + 2); }
constexpr std::uint8_t LED_N_OFF_H(unsigned n) { return static_cast<std::uint8_t>(LED_N_ON_L(n) + 3); }

// LED0_ON_L to LED15_OFF_H: the channels' registers, in one run.
constexpr std::uint8_t PCA9685_LED_FIRST = PCA9685_LED0_ON_L;
constexpr std::uint8_t PCA9685_LED_LAST = LED_N_OFF_H(PCA9685_CHANNELS - 1);
constexpr bool is_led(unsigned reg) { return reg >= PCA9685_LED_FIRST && reg <= PCA9685_LED_LAST; }
// The channel an LED register belongs to.
constexpr unsigned channel_of(unsigned reg) { return (reg - PCA9685_LED_FIRST) / PCA9685_NUMREGS_PER_CHANNEL; }
// ALL_LED_ON_L to ALL_LED_OFF_H: a write loads the same register of every channel.
constexpr bool is_all_led(unsigned reg) { return reg >= PCA9685_ALL_LED_ON_L && reg <= PCA9685_ALL_LED_OFF_H; }
// LEDn_ON_H and LEDn_OFF_H: the high byte of each count, which holds the
// full-on or full-off bit.
constexpr bool is_led_high_byte(unsigned reg) { return is_led(reg) && (reg - PCA9685_LED_FIRST) % 2 == 1; }

// MODE1 bits
constexpr std::uint8_t MODE1_RESTART = 0x80;
constexpr std::uint8_t MODE1_EXTCLK = 0x40;
constexpr std::uint8_t MODE1_AI = 0x20;
constexpr std::uint8_t MODE1_SLEEP = 0x10;
constexpr std::uint8_t MODE1_SUB1 = 0x08;
constexpr std::uint8_t MODE1_SUB2 = 0x04;
constexpr std::uint8_t MODE1_SUB3 = 0x02;
constexpr std::uint8_t MODE1_ALLCALL = 0x01;

// The I2C-bus addresses the chip powers up with (7.3.6, 7.3.7): an
// address's bits 7:1 in each register, bit 0 clear. Which of them it answers
// to is MODE1's SUB1-SUB3 and ALLCALL.
constexpr std::uint8_t SUBADR1_POWER_ON = 0xE2;
constexpr std::uint8_t SUBADR2_POWER_ON = 0xE4;
constexpr std::uint8_t SUBADR3_POWER_ON = 0xE8;
constexpr std::uint8_t ALLCALLADR_POWER_ON = 0xE0;

// MODE2 bits
constexpr std::uint8_t MODE2_INVRT = 0x10;
constexpr std::uint8_t MODE2_OCH = 0x08;
constexpr std::uint8_t MODE2_OUTDRV = 0x04;
constexpr std::uint8_t MODE2_OUTNE_MASK = 0x03;
constexpr std::uint8_t MODE2_RESERVED = 0xE0;  // bits 7:5, read 0

// Bit 4 of LEDn_ON_H is full-on, bit 4 of LEDn_OFF_H full-off; the counts
// themselves are the low 12 bits of each ON/OFF register pair.
constexpr std::uint8_t LED_FULL = 0x10;
constexpr unsigned PCA9685_COUNTS = 4096;

// The internal oscillator's nominal rate, and the prescaler's range: the
// controller forces PRE_SCALE values below 3 up to 3.
constexpr double PCA9685_OSC_HZ = 25000000.0;
// The fastest clock the chip takes: EXTCLK up to 50 MHz (the datasheet's
// features list).
constexpr double PCA9685_CLOCK_MAX_HZ = 50000000.0;
constexpr std::uint8_t PCA9685_PRESCALE_MIN = 3;
constexpr std::uint8_t PCA9685_PRESCALE_MAX = 255;
