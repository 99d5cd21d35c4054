/* Calls the wiringPi set-ups as a program that does not set
 * WIRINGPI_CODES would, and prints what they returned. */
#include <stdio.h>

int wiringPiSetup(void);
int wiringPiI2CSetup(int devId);

int main(void)
{
    const int setup = wiringPiSetup();
    printf("wiringPiSetup %d\n", setup);
    printf("wiringPiI2CSetup %d\n", wiringPiI2CSetup(0x7f));
    return 0;
}
