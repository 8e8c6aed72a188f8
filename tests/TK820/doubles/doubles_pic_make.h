// The metadata list the getTiffListInfo and setTiffListInfo doubles keep, for tests to read and empty.
#pragma once

#include <vector>

#include "VencPicture/pic_make.h"

namespace zeltest {
std::vector<tiffListItem> tiffListCopy();
void tiffListClear();
}  // namespace zeltest
