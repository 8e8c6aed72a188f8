// The simulated FPV camera behind the VI channel: its frame clock (real time, free-running or
// stepped), and the path of every frame through the binds: VI, VPSS scaling, the encoders' queues.
#pragma once

#include <cstdint>

namespace zelrk {

// Opened by RK_MPI_VI_EnableChn: frame numbers start at 0 and the first frame comes one period later.
// Never called with the media lock held.
void cameraStart();
// Stops the clock and waits for a frame in production. Never called with the media lock held.
void cameraStop();
void cameraPause(bool pause);
// fpv.fps or fpv.mode changed: the clock takes the new values from its next tick on.
void cameraSettingsChanged();

}  // namespace zelrk
