// The five functions of the wiringPi library that the exerciser calls.
// Declared here from the library's documented interface: C linkage, and
// -1 as the failure result of the setup and transfer calls.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int wiringPiSetup(void);                           // 0, or -1 on failure
int wiringPiI2CSetup(int devId);                   // bus handle, or -1 on failure
int wiringPiI2CWriteReg8(int fd, int reg, int data);
int wiringPiI2CReadReg8(int fd, int reg);          // register byte, or -1 on failure
void delay(unsigned int howLong);                  // milliseconds

#ifdef __cplusplus
}
#endif
