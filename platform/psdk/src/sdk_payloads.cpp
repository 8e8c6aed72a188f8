// Other payloads on the aircraft: their camera types and zoom data as the camera's SDK reports them
// to a payload that collaborates with them, and the pilot's changes to them while flying.
#include <mutex>

#include "sim_internal.h"

namespace psdksim {

namespace {

// Guards the payloads of the configuration once the aircraft runs: the pilot may change them.
std::mutex g_payloadMutex;

// The payload at position, checked as every query checks it: 0 with a copy in out, or the code.
T_DjiReturnCode payloadAt(E_DjiMountPosition position, OtherPayload &out, const char *&note) {
    if (!coreInitialised()) return DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    int pos = position;
    if (pos < DJI_MOUNT_POSITION_PAYLOAD_PORT_1 || pos > DJI_MOUNT_POSITION_PAYLOAD_PORT_3)
        return DJI_RC_INVALID_PARAMETER;
    Config &cfg = config();
    if (pos == cfg.mountPosition) {
        note = "the camera's own position";
        return DJI_RC_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lk(g_payloadMutex);
    out = cfg.payloads[static_cast<size_t>(pos)];
    if (out.cameraType < 0) {
        note = "no payload there";
        return DJI_RC_NONSUPPORT;
    }
    return DJI_RC_SUCCESS;
}

// One query about the payload at position: answer fills the caller's record from it, or gives the
// code of what the payload lacks.
template <class Answer>
T_DjiReturnCode queryPayload(const char *op, E_DjiMountPosition position, const void *out, Answer &&answer) {
    Args a;
    a.i("position", position);
    if (auto code = ruledCall(op, a, position)) return *code;
    const char *note = "";
    OtherPayload p;
    T_DjiReturnCode rc = out == nullptr ? DJI_RC_INVALID_PARAMETER : payloadAt(position, p, note);
    if (rc == DJI_RC_SUCCESS) rc = answer(p, a, note);
    journalCall(false, op, a, rc, false, note);
    return rc;
}

}  // namespace

std::string payloadAction(std::string_view verb, std::string_view rest) {
    if (verb != "payload") return "";
    int64_t pos = 0;
    int64_t type = -1;
    std::string_view what;
    if (!parseInt(nextWord(rest), pos) || pos < 1 || pos > 3 ||
        ((what = nextWord(rest)) != "none" && (!parseInt(what, type) || type < 0 || type > 255)))
        return "error payload needs a position 1-3 and a camera type 0-255 or none";
    std::lock_guard<std::mutex> lk(g_payloadMutex);
    config().payloads[static_cast<size_t>(pos)].cameraType = static_cast<int>(type);
    return "ok";
}

}  // namespace psdksim

using namespace psdksim;

extern "C" {

T_DjiReturnCode DjiPayloadCamera_GetCameraTypeOfPayload(E_DjiMountPosition payloadPosition,
                                                        E_DjiCameraType *cameraType) {
    return queryPayload("DjiPayloadCamera_GetCameraTypeOfPayload", payloadPosition, cameraType,
                        [&](const OtherPayload &p, Args &a, const char *&) {
                            *cameraType = static_cast<E_DjiCameraType>(p.cameraType);
                            a.i("cameraType", p.cameraType);
                            return DJI_RC_SUCCESS;
                        });
}

T_DjiReturnCode DjiPayloadCamera_GetCameraOpticalZoomSpecOfPayload(
    E_DjiMountPosition payloadPosition, T_DjiCameraOpticalZoomSpec *opticalZoomSpec) {
    return queryPayload("DjiPayloadCamera_GetCameraOpticalZoomSpecOfPayload", payloadPosition,
                        opticalZoomSpec, [&](const OtherPayload &p, Args &a, const char *&note) {
                            if (!p.opticalZoom) {
                                note = "the payload has no optical zoom";
                                return DJI_RC_NONSUPPORT;
                            }
                            *opticalZoomSpec = *p.opticalZoom;
                            a.u("max", p.opticalZoom->maxFocalLength)
                                .u("min", p.opticalZoom->minFocalLength)
                                .u("step", p.opticalZoom->focalLengthStep);
                            return DJI_RC_SUCCESS;
                        });
}

T_DjiReturnCode DjiPayloadCamera_GetCameraHybridZoomFocalLengthOfPayload(E_DjiMountPosition payloadPosition,
                                                                         uint16_t *focalLength) {
    return queryPayload("DjiPayloadCamera_GetCameraHybridZoomFocalLengthOfPayload", payloadPosition,
                        focalLength, [&](const OtherPayload &p, Args &a, const char *&note) {
                            if (!p.hybridFocalLength) {
                                note = "the payload has no hybrid zoom";
                                return DJI_RC_NONSUPPORT;
                            }
                            *focalLength = *p.hybridFocalLength;
                            a.u("focalLength", *p.hybridFocalLength);
                            return DJI_RC_SUCCESS;
                        });
}

}  // extern "C"
