// The colour sensor's driver.
#pragma once

// The sensor's temperature on pipe in whole degrees C into *temperature: 0, or -1 when the register
// cannot be read.
int getImx577Temperature(int pipe, int *temperature);
