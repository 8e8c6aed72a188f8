// The FPV camera's H.264 to the drone's live view.
#pragma once

#include <cstdint>

// One access unit from the encoder: on stream type 1 a frame over 40 bytes is followed by an
// access-unit delimiter; the data goes in pieces of at most 65000 bytes. A piece the SDK refuses
// drops the rest of the frame after 30 ms. frame is only read, never written.
void PsdkPayloadCamera_SendVideoFrame(const uint8_t *frame, uint32_t len);
