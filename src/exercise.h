// Start-up and the exercise pattern of the exerciser.
#pragma once

// Initialise the library, open the controller and program its mode and
// frequency. False when the bus could not be opened or the controller did
// not take its mode and frequency.
bool exercise_startup();

// One whole pass of the exercise pattern; the program repeats it forever.
void exercise_pass();
