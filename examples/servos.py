#!/usr/bin/python3
"""Four servos on a PCA9685, as a servo program of one's own drives them:
50 Hz, each channel's pulse written as one block (no half-written count),
every pulse within 1.1-1.8 ms, and the outputs switched off at the end,
also when Ctrl-C ends it.

    python3 examples/servos.py [--bus N] [--address A] [--sweeps N]

It runs on a board (sudo apt install python3-smbus2) as on the virtual
chip, where its sleeps are bus time:

    pca9685-virtual --unpaced --trace run.trace -- python3 examples/servos.py
    pca9685-check run.trace --servo 0-3:1000-2000 --frequency 45-55 \\
        --no-half-written --no-cut --end 0-15:off --oscillator 23e6-27e6

The pulses keep 1-2 ms for any oscillator from 23 to 27 MHz (real chips
differ from the nominal 25 MHz by several per cent).
"""
import argparse
import time

from smbus2 import SMBus

# Registers and bits (PCA9685 datasheet, 7.3).
MODE1, PRE_SCALE, LED0_ON_L, ALL_LED_OFF_H = 0x00, 0xFE, 0x06, 0xFD
SLEEP, AI = 0x10, 0x20
FULL_OFF = 0x10  # bit 4 of LEDn_OFF_H
OSCILLATOR_HZ = 25e6
SERVOS = range(4)
LOW_US, HIGH_US = 1100, 1800


def prescale(hz):
    # 7.3.5: prescale = round(osc / (4096 * rate)) - 1
    return round(OSCILLATOR_HZ / (4096 * hz)) - 1


def set_pulse(bus, chip, channel, us, period_us):
    off = round(us / period_us * 4096)
    # ON_L, ON_H, OFF_L, OFF_H in one write: the chip takes all four at the
    # STOP (OCH clear), so no period runs on half an update.
    bus.write_i2c_block_data(chip, LED0_ON_L + 4 * channel, [0, 0, off & 0xFF, off >> 8])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bus", type=int, default=1)
    p.add_argument("--address", type=lambda a: int(a, 0), default=0x7F)
    p.add_argument("--sweeps", type=int, default=2)
    a = p.parse_args()
    with SMBus(a.bus) as bus:
        pre = prescale(50)
        period_us = 4096 * (pre + 1) / OSCILLATOR_HZ * 1e6
        bus.write_byte_data(a.address, MODE1, SLEEP | AI)  # PRE_SCALE takes a write only asleep
        bus.write_byte_data(a.address, PRE_SCALE, pre)
        bus.write_byte_data(a.address, MODE1, AI)  # awake
        time.sleep(0.0005)  # the oscillator runs 500 us after SLEEP clears
        try:
            for _ in range(a.sweeps):
                for us in list(range(LOW_US, HIGH_US + 1, 50)) + list(range(HIGH_US, LOW_US - 1, -50)):
                    for servo in SERVOS:
                        set_pulse(bus, a.address, servo, us, period_us)
                    time.sleep(0.04)  # two periods a step
        finally:
            # Every output off, then the oscillator: no pulse cut short.
            bus.write_byte_data(a.address, ALL_LED_OFF_H, FULL_OFF)
            bus.write_byte_data(a.address, MODE1, SLEEP | AI)


main()
