// Run-time control of the simulated board: the text commands and the Unix socket
// $ZEL_ROOT/sim/devices.sock that takes them from other processes.
#pragma once

#include <string>
#include <string_view>

#include "devsim.h"

namespace zeldev {

// Parses the arguments of "fail" ("i2c-3 read errno EIO after 2 count 1 addr 0x78"). False with
// a message in err.
bool parseFail(std::string_view args, FailSpec *out, std::string *err);

// Starts the socket's server thread under root; stops it and removes the socket.
void controlStart(const std::string &root);
void controlStop();

}  // namespace zeldev
