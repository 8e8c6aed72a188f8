// Production handler steps shared by both cameras.
#include "production/production_handlers.h"

#include <sys/wait.h>

#include <cstdio>

#include "api_protocol/api_cmd_dispatch.h"
#include "database/sqlite_db.h"
#include "logger/logger.h"
#include "util/zel_clock.h"
#include "util/zel_exec.h"

namespace {

// A child whose exit status is 127 is taken as the shell itself failing to start the command;
// productionNetTest reports that as an /bin/sh error and answers 0.
constexpr int SHELL_NOT_FOUND = 127;

}  // namespace

uint8_t productionSaveInfo(const char *item, const char *value, const char *okLine, const char *failLine) {
    // saveSetting gives 0 when stored. The value goes through a "%s" format, so a value holding
    // '%' is stored as written rather than read as a format.
    const bool ok = saveSetting("info", item, "%s", value) == 0;
    kx_printf(KX_LOG_ERROR, "%s", ok ? okLine : failLine);
    return ok ? 1 : 0;
}

void productionCalibrationRefused(ApiProtocolHandleinfo *channel, const char *why) {
    kx_printf(KX_LOG_ERROR, "Production: calibration packet refused: %s\n", why);
    apiReplyByte(channel, API_CMD_SET_CAM_CALIB, 0);
}

void productionNetTest(ApiProtocolHandleinfo *channel, const uint8_t *data, uint16_t len) {
    uint8_t ret = 0;
    // Only a payload of exactly one byte equal to 1 starts the tool. The length is tested before
    // data is read, so a NULL or empty payload falls through to the answer 0.
    if (len == 1 && data != nullptr && data[0] == 1) {
        char cmd[] = "iperf3 -s &";
        const int status = executeManualCommandSecure(cmd);
        if (status == -1) {
            printf("Failed to start iperf3 tools\n");
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == SHELL_NOT_FOUND) {
            printf("open /bin/sh error\n");
        } else {
            ret = 1;
        }
    }
    apiReplyByte(channel, API_CMD_SET_NET_TEST, ret);
    printf("set camera iperf3 tools, result = %d\n", ret);
}

int productionFetchWithBudget(threadMsgBoxHandleInfo *box, void *msg, int len, uint32_t *budgetMs) {
    // The budget is counted on the programs' clock; zelRealUs turns it into microseconds of real
    // waiting, rounded up to whole milliseconds, e.g. 1500 us waits 2 ms.
    const int realMs = static_cast<int>((zelRealUs(static_cast<uint64_t>(*budgetMs) * 1000u) + 999) / 1000);
    const uint64_t start = zelClockMs();
    const int ret = fetchMsgByWait(box, msg, len, realMs);
    const uint64_t spent = zelClockMs() - start;
    *budgetMs = ret == 0 || spent >= *budgetMs ? 0 : static_cast<uint32_t>(*budgetMs - spent);
    return ret;
}
