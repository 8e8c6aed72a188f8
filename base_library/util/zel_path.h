// Path root: every fixed absolute path of the programs ("/opt/zel/...", "/mnt/udisk/", "/dev/...")
// passes through here, so that a simulated camera can live in one directory on a host.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Writes boardPath into out, behind the directory named by ZEL_ROOT when that is set and the path is
// absolute and not already under it. Unset: the path as it stands. 0, or -1 when out is too small or
// an argument is NULL.
int zelRootPath(char *out, size_t outSize, const char *boardPath);

// The same as a string; an empty string when boardPath is NULL.
std::string zelPath(std::string_view boardPath);

// The directory named by ZEL_ROOT without a trailing slash, or "" on the board.
std::string_view zelRoot();

// Points ZEL_ROOT at dir (NULL or "": no root) while other threads may read it. The variable is
// emptied rather than removed: adding it back would move the environment array under a thread that
// is reading it (a library's getenv).
void zelSetRoot(const char *dir);
