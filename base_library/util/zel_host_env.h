// Host settings: what a run on a host hands a simulated camera through the environment (its root
// and listening ports), checked at start so that a typo is said in one line, not run on silently.
#pragma once

#include <string>

// The port that the environment variable name holds (0-65535), or board when it is unset. A value
// that is no such port is said in one line on the log, and board is used.
int zelHostPort(const char *name, int board);

// Why ZEL_ROOT cannot be the camera's root: it names a directory that does not exist, or one without
// boardFile (a file every laid-out root has), so that the program would make the directories it
// writes into and wait for ever for the rest. "" when ZEL_ROOT is unset (the board) or holds boardFile.
// Asked before the program makes anything under the root.
std::string zelRootFault(const char *boardFile);
