// Failure switches of the simulated devices.
#pragma once

#include <string_view>

namespace zeldev {

struct FailHit {
    int err = 0;
    long result = -1;
};

// Whether a switch fires for this call of device ("i2c-3", "video0") and operation; fills hit with
// what the call gives and journals the firing. addr: the I2C address of the transfer, else -1.
bool failCheck(std::string_view device, std::string_view op, int addr, FailHit *hit);
void failReset();

}  // namespace zeldev
