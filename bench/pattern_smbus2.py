#!/usr/bin/python3
"""The exerciser's start-up and pattern in Python with smbus2, to set against
the program on the same bus: either byte-wise, one SMBus byte-data write per
register as the program writes them, or one auto-increment block write
(LEDn_ON_L and the four count bytes) per channel update.

    pattern_smbus2.py bytewise|block PASSES [BUS]

Runs start-up and PASSES passes on /dev/i2c-BUS (default 1), then exits.
"""
import sys
import time

from smbus2 import SMBus

ADDRESS = 0x7F  # A0-A5 tied high
MODE1, PRE_SCALE = 0x00, 0xFE
RESTART, SLEEP, AI, ALLCALL = 0x80, 0x10, 0x20, 0x01
LED0_ON_L = 0x06

# 330 Hz asked for, 8 % less for a fast oscillator: round(25 MHz / 4096 /
# (330 * 0.92)) - 1, as the program computes it.
PRESCALE = 19

SWEEP = range(675, 3378 + 1)  # about 0.5 to 2.5 ms at 330 Hz
RAMP_TOP = 4095


def startup(bus):
    bus.write_byte_data(ADDRESS, MODE1, 0x00)
    old = bus.read_byte_data(ADDRESS, MODE1)
    bus.write_byte_data(ADDRESS, MODE1, (old & ~RESTART) | SLEEP)
    bus.write_byte_data(ADDRESS, PRE_SCALE, PRESCALE)
    bus.write_byte_data(ADDRESS, MODE1, old)
    time.sleep(0.002)  # the oscillator needs 500 us before RESTART
    bus.write_byte_data(ADDRESS, MODE1, old | RESTART | AI | ALLCALL)


def updater(bus, mode):
    """set(channel, on, off): one channel update."""
    write_byte, write_block = bus.write_byte_data, bus.write_i2c_block_data

    def bytewise(channel, on, off):
        reg = LED0_ON_L + 4 * channel
        write_byte(ADDRESS, reg, on & 0xFF)
        write_byte(ADDRESS, reg + 1, on >> 8)
        write_byte(ADDRESS, reg + 2, off & 0xFF)
        write_byte(ADDRESS, reg + 3, off >> 8)

    def block(channel, on, off):
        write_block(ADDRESS, LED0_ON_L + 4 * channel, [on & 0xFF, on >> 8, off & 0xFF, off >> 8])

    return {"bytewise": bytewise, "block": block}[mode]


def ramp(set_pwm, held, ramped):
    for counter in range(0, RAMP_TOP):
        set_pwm(held, 0, 0)
        set_pwm(ramped, 0, counter)
    for counter in range(RAMP_TOP, 0, -1):
        set_pwm(held, 0, 0)
        set_pwm(ramped, 0, counter)


def one_pass(set_pwm):
    for channel in range(6, 12):
        for counter in SWEEP:
            set_pwm(channel, 0, counter)
    for companion, first, second in ((0, 1, 2), (5, 3, 4)):
        set_pwm(companion, 0, 4095)
        ramp(set_pwm, first, second)
        ramp(set_pwm, second, first)


def main(argv):
    if len(argv) not in (3, 4) or argv[1] not in ("bytewise", "block") or not argv[2].isdigit():
        sys.stderr.write(__doc__)
        return 2
    with SMBus(int(argv[3]) if len(argv) == 4 else 1) as bus:
        startup(bus)
        set_pwm = updater(bus, argv[1])
        for _ in range(int(argv[2])):
            one_pass(set_pwm)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
