// Stand-in: a library whose write takes its data as a byte, which our
// declaration no longer matches.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
int wiringPiI2CSetup(const int devId);
int wiringPiI2CWriteReg8(int fd, int reg, unsigned char data);
int wiringPiI2CReadReg8(int fd, int reg);
#ifdef __cplusplus
}
#endif
