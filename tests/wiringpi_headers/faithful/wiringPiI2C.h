// Stand-in: the three I2C functions as the library documents them.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
int wiringPiI2CSetup(const int devId);
int wiringPiI2CWriteReg8(int fd, int reg, int data);
int wiringPiI2CReadReg8(int fd, int reg);
#ifdef __cplusplus
}
#endif
