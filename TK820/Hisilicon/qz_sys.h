// Binds between the media modules: which VI pipe or VPSS group feeds which VPSS group, encoder
// channel or video-output channel.
#pragma once

// Binds (unbinds) channel vpssChn of VPSS group vpssGrp to channel voChn of VO layer voLayer. 0, or
// the platform's error code, printed; binding an output that already has a source fails, as does
// unbinding a pair that is not bound.
int QZ_SYS_VPSSBindVO(int vpssGrp, int vpssChn, int voLayer, int voChn);
int QZ_SYS_VPSSUnBindVO(int vpssGrp, int vpssChn, int voLayer, int voChn);
