// Positioning of captures: requests from the capture path, the SDK's positions of the events, and
// the newest position kept for the metadata.
#include "positioning/test_positioning.h"

#include <cmath>

#include "process_image_hsi/image_save_dat.h"
#include "psdk_common/psdk_logger.h"

threadMsgBoxHandleInfo RTKThreadMsgBoxHandle;
m_rtk_info rtkBuf;
pthread_mutex_t rtkLock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr uint32_t kTaskStackSize = 2048;
// Positions are asked for this long before the request.
constexpr uint64_t kEventLeadUs = 1000000;
constexpr uint32_t kBrokenBoxSleepMs = 1000;
constexpr uint32_t kInCaptureListFlag = 4;

uint16_t s_eventIndex = 0;
T_DjiTaskHandle s_userPositioningThread;

struct Dms {
    int degree;
    double minute;
    int iminute;
    double second;
    int isecond;  // seconds x 1000
};

// Each part truncated towards zero, so a southern or western value has all parts negative.
Dms toDms(double degrees) {
    Dms d{};
    d.degree = static_cast<int>(std::trunc(degrees));
    d.minute = (degrees - d.degree) * 60.0;
    d.iminute = static_cast<int>(std::trunc(d.minute));
    d.second = (d.minute - d.iminute) * 60.0;
    d.isecond = static_cast<int>(std::trunc(d.second * 1000.0));
    return d;
}

m_rtk_info rtkOf(const T_DjiPositioningPositionInfo &p) {
    m_rtk_info r{};
    r.rtk_longitude = p.targetPointPosition.longitude;
    r.rtk_latitude = p.targetPointPosition.latitude;
    r.rtk_altitude = p.targetPointPosition.height * 10.0;
    r.rtk_position_property = p.positionSolutionProperty;
    Dms lon = toDms(r.rtk_longitude);
    Dms lat = toDms(r.rtk_latitude);
    r.rtk_longitude_degree = lon.degree;
    r.rtk_longitude_minute = lon.minute;
    r.irtk_longitude_minute = lon.iminute;
    r.rtk_longitude_second = lon.second;
    r.irtk_longitude_second = lon.isecond;
    r.rtk_latitude_degree = lat.degree;
    r.rtk_latitude_minute = lat.minute;
    r.irtk_latitude_minute = lat.iminute;
    r.rtk_latitude_second = lat.second;
    r.irtk_latitude_second = lat.isecond;
    r.rtk_info_update = lon.degree != 0 && lat.degree != 0;
    return r;
}

void positionCapture(const PsdkRtkPositionEvt &evt) {
    uint64_t eventUs = evt.localTimeUs > kEventLeadUs ? evt.localTimeUs - kEventLeadUs : 0;
    T_DjiTimeSyncAircraftTime eventTime{};
    T_DjiReturnCode rc = DjiTimeSync_TransferToAircraftTime(eventUs, &eventTime);
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("transfer to aircraft time error: 0x%08llX.", rc);
        return;
    }
    uint16_t eventSet = s_eventIndex++;
    T_DjiPositioningEventInfo events[2] = {{eventSet, 0, eventTime}, {eventSet, 1, eventTime}};
    T_DjiPositioningPositionInfo positions[2] = {};
    if (DjiPositioning_GetPositionInformationSync(2, events, positions) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("get position information error.");
        return;
    }
    m_rtk_info rtk = rtkOf(positions[0]);
    // Marked in use first, so that the list cannot trim the record while its position goes in.
    setTiffListInfoUseFlag(evt.picIdx, kInCaptureListFlag, 1);
    if (tiffListItem *capture = findTiffListInfo(evt.picIdx)) capture->tiffInfo.rtk_info = rtk;
    // Published after the capture's record is filed: whoever got the position under the lock
    // finds that record complete.
    pthread_mutex_lock(&rtkLock);
    rtkBuf = rtk;
    pthread_mutex_unlock(&rtkLock);
}

}  // namespace

T_DjiReturnCode DjiTest_PositioningStartService() {
    T_DjiReturnCode rc = DjiPositioning_Init();
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("positioning module init error.");
        return rc;
    }
    rc = DjiPositioning_SetTaskIndex(0);
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("set positioning task index error: 0x%08llX.", rc);
        return rc;
    }
    // The box exists before the task runs, so that no request made right after the start is lost.
    if (createMsgBox(&RTKThreadMsgBoxHandle) < 0) {
        PSDK_LOG_ERROR("positioning message box create error.");
        return DJI_RC_UNKNOWN;
    }
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    if (osal->TaskCreate("user_positioning_task", UserPositioning_Task, kTaskStackSize, nullptr,
                         &s_userPositioningThread) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("user positioning task create error.");
        return DJI_RC_UNKNOWN;
    }
    return DJI_RC_SUCCESS;
}

int setPsdkRtkpositionEvt(uint32_t picIdx) {
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    PsdkRtkPositionEvt evt{};
    if (osal == nullptr || osal->GetTimeUs(&evt.localTimeUs) != DJI_RC_SUCCESS) return -1;
    evt.picIdx = picIdx;
    return postMsgBox(&RTKThreadMsgBoxHandle, &evt, sizeof evt) == static_cast<int>(sizeof evt) ? 0 : -1;
}

int getPsdkRtkPositioning(m_rtk_info *info, uint32_t) {
    if (info == nullptr) return -2;
    pthread_mutex_lock(&rtkLock);
    int result = 0;
    if (!rtkBuf.rtk_info_update) {
        result = -1;
    } else if (rtkBuf.rtk_longitude_degree == 0 || rtkBuf.rtk_latitude_degree == 0) {
        result = -3;
    } else {
        *info = rtkBuf;
        rtkBuf.rtk_info_update = false;
    }
    pthread_mutex_unlock(&rtkLock);
    return result;
}

void *UserPositioning_Task(void *) {
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    for (;;) {
        PsdkRtkPositionEvt evt{};
        int n = fetchMsgBox(&RTKThreadMsgBoxHandle, &evt, sizeof evt, nullptr);
        if (n < 0) {
            osal->TaskSleepMs(kBrokenBoxSleepMs);
            continue;
        }
        if (n == static_cast<int>(sizeof evt)) positionCapture(evt);
    }
    return nullptr;
}
