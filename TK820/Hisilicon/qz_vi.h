// Frame grab, dispatch and the shutter that every capture source calls.
#pragma once

// One shutter request: refused while the shutter pause is set or the GPU is not ready; else the
// picture index is latched and a trigger pulse goes out. 0 (callers rely on no result).
int viSingleTri();
