// Stand-ins for wiringPi's headers, to show the declarations check at work:
// the two functions as the library documents them.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
int wiringPiSetup(void);
void delay(unsigned int howLong);
#ifdef __cplusplus
}
#endif
