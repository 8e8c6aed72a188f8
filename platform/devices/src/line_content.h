// The content function the line producer calls: the default test pattern or the one a test or a
// simulation installed.
#pragma once

#include <memory>

#include "devsim.h"

namespace zeldev {

// The function in force (never empty).
std::shared_ptr<const LineContent> lineContent();

}  // namespace zeldev
