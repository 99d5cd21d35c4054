// pca9685-exercise: drives a PCA9685 at I2C address 0x7F through an endless
// exercise pattern. Takes no arguments; runs until it is killed.
#include "exercise.h"

int main()
{
    if (!exercise_startup())
        return 1;
    for (;;)
        exercise_pass();
}
