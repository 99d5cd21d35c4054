"""A program of a user's for a bus of PCA9685 boards, through /dev/i2c-1 and
smbus2: python3 boards.py ADDRESS... (hex, as 0x40).

It sets every board up at once through the LED All Call address (0x70, on
at power-on): 50 Hz (PRE_SCALE 121 at 25 MHz), auto-increment, awake;
waits out the oscillator's 500 us; then gives every channel of every board,
board by board, a servo's pulse of 1 ms + 0.5 ms * channel / 15 (205 + 6 *
channel counts at 25 MHz), one block write a channel, holds them for 100 ms
(five periods), and turns every board's outputs off through the all-call
address (ALL_LED_OFF_H full-off), before it puts them all to sleep.
"""
import sys
import time

from smbus2 import SMBus

ALL_CALL = 0x70
MODE1, LED0_ON_L, ALL_LED_OFF_H, PRE_SCALE = 0x00, 0x06, 0xFD, 0xFE
AI, SLEEP, ALLCALL = 0x20, 0x10, 0x01
FULL = 0x10


def counts(channel):
    return 205 + 6 * channel


def main(addresses):
    with SMBus(1) as bus:
        bus.write_byte_data(ALL_CALL, MODE1, SLEEP | ALLCALL)
        bus.write_byte_data(ALL_CALL, PRE_SCALE, 121)
        bus.write_byte_data(ALL_CALL, MODE1, AI | ALLCALL)
        time.sleep(0.001)
        for address in addresses:
            for channel in range(16):
                off = counts(channel)
                bus.write_i2c_block_data(address, LED0_ON_L + 4 * channel, [0, 0, off & 0xFF, off >> 8])
        time.sleep(0.100)
        bus.write_byte_data(ALL_CALL, ALL_LED_OFF_H, FULL)
        bus.write_byte_data(ALL_CALL, MODE1, AI | SLEEP | ALLCALL)


if __name__ == "__main__":
    main([int(a, 16) for a in sys.argv[1:]])
