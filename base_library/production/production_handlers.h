// What both cameras' production command sets do alike: storing a product-information item with its
// log line, the network-test command, the worker's wait that keeps the aging period across packets,
// and the aging report's microcontroller and DLS values. The handlers, their tables and texts stay
// each program's own.
#pragma once

#include <cstdint>
#include <cstring>

#include "api_protocol/api_protocol.h"
#include "mcu_link/peripheral_records.h"
#include "production/production_records.h"
#include "thread_apis/msgbox.h"

// Stores value under item of the product-information database and logs okLine or failLine at level
// 0: the answer byte, 1 stored, 0 not.
uint8_t productionSaveInfo(const char *item, const char *value, const char *okLine, const char *failLine);

// Answers a calibration packet (code API_CMD_SET_CAM_CALIB) that never reaches the worker (no pool
// block free, the post to its box failed) with one byte 0 at once, as the other factory commands
// answer a failure: the worker's result will never come, and the station would wait out its time-out
// for it. Logs why at level 0.
void productionCalibrationRefused(ApiProtocolHandleinfo *channel, const char *why);

// The network-test command (code API_CMD_SET_NET_TEST): a payload of the one byte 1 starts
// "iperf3 -s &" through the shell, the one command that bypasses the command server. Answers 1 when
// it started, else 0 (also for NULL or another payload).
void productionNetTest(ApiProtocolHandleinfo *channel, const uint8_t *data, uint16_t len);

// Waits for a worker record of len bytes for at most *budgetMs of the programs' clock and leaves the
// rest in *budgetMs (0 after a time-out), so that the report period runs on across records.
// fetchMsgByWait's result.
int productionFetchWithBudget(threadMsgBoxHandleInfo *box, void *msg, int len, uint32_t *budgetMs);

// The report's coprocessor and DLS values: pressure, height above reference and attitude of each,
// the DLS serial and irradiance. The caller decides whether the cache is read under tiffLock.
template <typename Dls>
void productionAgingPeripherals(productionAgingMsgInfo &a, const m_co_mcu_info &co, const Dls &dls) {
    static_assert(sizeof dls.dlsSN >= sizeof a.dls_sn &&
                  sizeof dls.dls_irradiance >= sizeof a.dls_irradiance);
    a.mcu_imu_pa = co.mcu_baro.imu_pa;
    a.mcu_imu_height = co.mcu_baro.agl_altitude;
    a.mcu_imu_roll = co.mcu_imu.imu_roll;
    a.mcu_imu_pitch = co.mcu_imu.imu_pitch;
    a.mcu_imu_yaw = co.mcu_imu.imu_yaw;
    memcpy(a.dls_sn, dls.dlsSN, sizeof a.dls_sn);
    a.dls_imu_pa = dls.mcu_baro.imu_pa;
    a.dls_imu_height = dls.mcu_baro.agl_altitude;
    a.dls_imu_roll = dls.mcu_imu.imu_roll;
    a.dls_imu_pitch = dls.mcu_imu.imu_pitch;
    a.dls_imu_yaw = dls.mcu_imu.imu_yaw;
    memcpy(a.dls_irradiance, dls.dls_irradiance, sizeof a.dls_irradiance);
}
