"""Programs of a user's, on the virtual chip through /dev/i2c-1 and smbus2,
that update LED0 in the ways the checker judges:
python3 output_updates.py CASE. Each wakes the chip at its power-on
prescale (30: 196.6 Hz at 25 MHz, a period of 5.08 ms) and sets LED0 to
767 counts, then:
  bytewise  768, one register a transaction, 12 ms (more than two periods)
            between LED0_OFF_L and LED0_OFF_H
  block     768, all four registers in one transaction
  sleep     4095 counts (high all but the last count of each period), then
            SLEEP set while it runs
  off-first 4095 counts, then every output full-off (ALL_LED_OFF_H), then
            SLEEP
"""
import sys
import time

from smbus2 import SMBus

CHIP = 0x7F
MODE1, LED0_ON_L, ALL_LED_OFF_H = 0x00, 0x06, 0xFD
AI, SLEEP = 0x20, 0x10
FULL = 0x10


def led0(bus, off):
    bus.write_i2c_block_data(CHIP, LED0_ON_L, [0, 0, off & 0xFF, off >> 8])


def main(case):
    with SMBus(1) as bus:
        bus.write_byte_data(CHIP, MODE1, AI)  # awake
        time.sleep(0.001)
        led0(bus, 767)
        time.sleep(0.020)
        if case == "bytewise":
            for reg, value in ((LED0_ON_L, 0), (LED0_ON_L + 1, 0), (LED0_ON_L + 2, 0x00)):
                bus.write_byte_data(CHIP, reg, value)
            time.sleep(0.012)
            bus.write_byte_data(CHIP, LED0_ON_L + 3, 0x03)
        elif case == "block":
            led0(bus, 768)
        else:
            led0(bus, 4095)
            time.sleep(0.020)
            if case == "off-first":
                bus.write_byte_data(CHIP, ALL_LED_OFF_H, FULL)
            bus.write_byte_data(CHIP, MODE1, AI | SLEEP)
        time.sleep(0.020)


main(sys.argv[1])
