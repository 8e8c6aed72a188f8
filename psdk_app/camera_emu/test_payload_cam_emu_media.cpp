// Live-video sender: the FPV encoder's H.264 access units to the drone, in pieces the SDK takes.
#include "camera_emu/test_payload_cam_emu_media.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "camera_emu/test_payload_cam_emu_base.h"
#include "psdk_api.h"

namespace {

constexpr uint32_t kPieceMax = 65000;
constexpr uint32_t kShortFrame = 40;
constexpr uint32_t kDropPauseMs = 30;
const uint8_t s_frameAudInfo[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0x10};

// Used by the encoder thread only.
uint8_t setChannelBandwidth = 1;
E_DjiCameraVideoStreamType videoStreamType = DJI_CAMERA_VIDEO_STREAM_TYPE_H264_CUSTOM_FORMAT;

}  // namespace

void PsdkPayloadCamera_SendVideoFrame(const uint8_t *frame, uint32_t len) {
    if (setChannelBandwidth) {
        DjiHighSpeedDataChannel_SetBandwidthProportion({10, 80, 10});
        setChannelBandwidth = 0;
    }
    // Until the emulation is up the last type read stays.
    DjiTest_CameraGetVideoStreamType(&videoStreamType);
    uint32_t aud = videoStreamType == DJI_CAMERA_VIDEO_STREAM_TYPE_H264_DJI_FORMAT && len > kShortFrame
                       ? static_cast<uint32_t>(sizeof s_frameAudInfo)
                       : 0;
    uint64_t total = static_cast<uint64_t>(len) + aud;
    std::vector<uint8_t> joined;
    for (uint64_t sent = 0; sent < total;) {
        auto piece = static_cast<uint32_t>(std::min<uint64_t>(kPieceMax, total - sent));
        const uint8_t *data = nullptr;
        if (sent + piece <= len) {
            data = frame + sent;
        } else {
            // The piece that reaches the delimiter goes from a copy: the encoder's buffer ends at len.
            uint32_t fromFrame = sent < len ? static_cast<uint32_t>(len - sent) : 0;
            joined.resize(piece);
            if (fromFrame) memcpy(joined.data(), frame + sent, fromFrame);
            memcpy(joined.data() + fromFrame, s_frameAudInfo + (sent + fromFrame - len), piece - fromFrame);
            data = joined.data();
        }
        T_DjiReturnCode rc = DjiPayloadCamera_SendVideoStream(data, piece);
        if (rc != DJI_RC_SUCCESS) {
            printf("send video stream error: 0x%08lX. %d %d\n", static_cast<unsigned long>(rc),
                   static_cast<int>(sent), static_cast<int>(piece));
            if (T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler()) osal->TaskSleepMs(kDropPauseMs);
            return;
        }
        sent += piece;
    }
}
