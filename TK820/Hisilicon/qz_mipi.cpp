// The MIPI receiver of the six sensor inputs: every step opens "/dev/hi_mipi", issues its requests
// and closes it again.
#include "Hisilicon/qz_mipi.h"

#include <fcntl.h>

#include <array>
#include <cstdint>

#include "dev_seam.h"
#include "logger/logger.h"

namespace {

// Brings up the receivers and sensor lines in the order QZ_MIPI_initMipi runs: high-speed mode,
// receiver clocks, receiver reset, sensor clocks, sensor reset, receiver attributes, then receiver
// and sensor unreset, stopping at the first failing step. Each step opens the node through
// MipiNode and closes it on return, so no descriptor is held between steps. Receiver steps loop
// over the working VIs' devices and choose the SLVS or MIPI request by input mode; sensor steps
// loop over four fixed lines whatever the configuration holds.
constexpr const char *kMipiNode = "/dev/hi_mipi";
constexpr uint32_t kSensorClocks = 4;

// Receiver attributes in VI order: the colour sensor on four lanes, the band sensors on two.
struct ComboDef {
    uint32_t width, height;
    // Lane ids of one receiver, -1 marking unused lane slots.
    std::array<int16_t, MIPI_LANE_NUM> lanes;
};
// Indexed by working VI position, not by device number: QZ_MIPI_setMipiAttr pairs position i with
// device mipiDev[i].
constexpr ComboDef kCombos[6] = {
    {4056, 3040, {0, 1, 2, 3, -1, -1, -1, -1}},    {2048, 1536, {4, 6, -1, -1, -1, -1, -1, -1}},
    {2048, 1536, {5, 7, -1, -1, -1, -1, -1, -1}},  {2048, 1536, {8, 10, -1, -1, -1, -1, -1, -1}},
    {2048, 1536, {9, 11, -1, -1, -1, -1, -1, -1}}, {2048, 1536, {12, 14, -1, -1, -1, -1, -1, -1}},
};

// pos must be 0 to 5; every receiver is set to 12-bit raw without WDR at single data rate.
combo_dev_attr_t comboAttr(int pos, combo_dev_t devno) {
    combo_dev_attr_t a{};
    a.devno = devno;
    a.input_mode = INPUT_MODE_MIPI;
    a.data_rate = MIPI_DATA_RATE_X1;
    a.img_rect = {0, 0, kCombos[pos].width, kCombos[pos].height};
    a.mipi_attr.input_data_type = DATA_TYPE_RAW_12BIT;
    a.mipi_attr.wdr_mode = HI_MIPI_WDR_MODE_NONE;
    for (int i = 0; i < MIPI_LANE_NUM; ++i) a.mipi_attr.lane_id[i] = kCombos[pos].lanes[static_cast<size_t>(i)];
    return a;
}

// The node for one step; closed when the step ends.
class MipiNode {
public:
    MipiNode() : fd_(devOpen(kMipiNode, O_RDWR)) {
        if (fd_ < 0) kx_printf(KX_LOG_ERROR, "open hi_mipi dev failed\n");
    }
    ~MipiNode() {
        if (fd_ >= 0) devClose(fd_);
    }
    MipiNode(const MipiNode &) = delete;
    MipiNode &operator=(const MipiNode &) = delete;
    bool ok() const { return fd_ >= 0; }
    // The value goes to the ioctl by address; both overloads report only whether the call returned
    // 0.
    bool request(unsigned long req, uint32_t value) { return devIoctl(fd_, req, &value) == 0; }
    bool request(unsigned long req, combo_dev_attr_t *attr) { return devIoctl(fd_, req, attr) == 0; }

private:
    int fd_;
};

// Any input mode other than SLVS selects the MIPI requests.
bool slvs(const QZ_VI_CONFIG_S *c) { return c->stMipiConfig.enInputMode == INPUT_MODE_SLVS; }

// One request per working VI's receiver; msg (with the receiver) on the first refusal.
HI_S32 perReceiver(QZ_VI_CONFIG_S *c, unsigned long req, const char *msg) {
    if (c == nullptr) {
        kx_printf(KX_LOG_ERROR, "ptr is NULL\n");
        return -1;
    }
    MipiNode node;
    if (!node.ok()) return -1;
    for (int i = 0; i < c->s32WorkingViNum && i < 8; ++i) {
        const combo_dev_t dev = c->stMipiConfig.mipiDev[i];
        if (!node.request(req, dev)) {
            // msg must hold one %d for the device number.
            kx_printf(KX_LOG_ERROR, msg, static_cast<int>(dev));
            return -1;
        }
    }
    return 0;
}

// One request per sensor clock or reset line 0 to 3; msg on the first refusal.
HI_S32 perSensor(QZ_VI_CONFIG_S *c, unsigned long req, const char *msg) {
    if (c == nullptr) {
        kx_printf(KX_LOG_ERROR, "ptr is NULL\n");
        return -1;
    }
    MipiNode node;
    if (!node.ok()) return -1;
    for (uint32_t s = 0; s < kSensorClocks; ++s)
        if (!node.request(req, s)) {
            kx_printText(KX_LOG_ERROR, msg);
            return -1;
        }
    return 0;
}

}  // namespace

HI_S32 QZ_MPI_setMipiHsMode(QZ_VI_CONFIG_S *c) {
    if (c == nullptr) {
        kx_printf(KX_LOG_ERROR, "ptr is NULL\n");
        return -1;
    }
    MipiNode node;
    if (!node.ok()) return -1;
    // The mode is sent once for the whole receiver, not per device.
    if (!node.request(HI_MIPI_SET_HS_MODE, static_cast<uint32_t>(c->stMipiConfig.enHsMode))) {
        kx_printf(KX_LOG_ERROR, "HI_MIPI_SET_HS_MODE failed\n");
        return -1;
    }
    return 0;
}

HI_S32 QZ_MIPI_enableMipiClock(QZ_VI_CONFIG_S *c) {
    // c is tested before slvs so that a null configuration still reaches perReceiver, which
    // reports it.
    return perReceiver(c, c && slvs(c) ? HI_MIPI_ENABLE_SLVS_CLOCK : HI_MIPI_ENABLE_MIPI_CLOCK, "MIPI_ENABLE_CLOCK %d failed\n");
}

HI_S32 QZ_MIPI_resetMipi(QZ_VI_CONFIG_S *c) {
    return perReceiver(c, c && slvs(c) ? HI_MIPI_RESET_SLVS : HI_MIPI_RESET_MIPI, "RESET_MIPI %d failed\n");
}

HI_S32 QZ_MIPI_enableSensorClock(QZ_VI_CONFIG_S *c) {
    return perSensor(c, HI_MIPI_ENABLE_SENSOR_CLOCK, "HI_MIPI_ENABLE_SENSOR_CLOCK failed\n");
}

HI_S32 QZ_MIPI_resetSensor(QZ_VI_CONFIG_S *c) { return perSensor(c, HI_MIPI_RESET_SENSOR, "HI_MIPI_RESET_SENSOR failed\n"); }

HI_S32 QZ_MIPI_setMipiAttr(QZ_VI_CONFIG_S *c) {
    if (c == nullptr) {
        kx_printf(KX_LOG_ERROR, "ptr is NULL\n");
        return -1;
    }
    MipiNode node;
    if (!node.ok()) return -1;
    // Capped at six because kCombos has six entries; a larger s32WorkingViNum would otherwise read
    // past it.
    for (int i = 0; i < c->s32WorkingViNum && i < 6; ++i) {
        combo_dev_attr_t a = comboAttr(i, c->stMipiConfig.mipiDev[i]);
        if (!node.request(HI_MIPI_SET_DEV_ATTR, &a)) {
            kx_printf(KX_LOG_ERROR, "%d MIPI_SET_DEV_ATTR failed\n", i);
            return -1;
        }
    }
    return 0;
}

HI_S32 QZ_MIPI_unresetMipi(QZ_VI_CONFIG_S *c) {
    return perReceiver(c, c && slvs(c) ? HI_MIPI_UNRESET_SLVS : HI_MIPI_UNRESET_MIPI, "UNRESET_MIPI %d failed\n");
}

HI_S32 QZ_MIPI_unresetSensor(QZ_VI_CONFIG_S *c) {
    return perSensor(c, HI_MIPI_UNRESET_SENSOR, "HI_MIPI_UNRESET_SENSOR failed\n");
}

// Attributes are set between the resets and the unresets. No earlier step is undone when a later
// one fails.
HI_S32 QZ_MIPI_initMipi(QZ_VI_CONFIG_S *c) {
    struct Step {
        HI_S32 (*fn)(QZ_VI_CONFIG_S *);
        const char *failed;
    };
    static constexpr Step kSteps[] = {
        {QZ_MPI_setMipiHsMode, "QZ_MPI_setMipiHsMode error!\n"},
        {QZ_MIPI_enableMipiClock, "QZ_MIPI_enableMipiClock error!\n"},
        {QZ_MIPI_resetMipi, "QZ_MIPI_resetMipi error!\n"},
        {QZ_MIPI_enableSensorClock, "QZ_MIPI_enableSensorClock error!\n"},
        {QZ_MIPI_resetSensor, "QZ_MIPI_resetSensor error!\n"},
        {QZ_MIPI_setMipiAttr, "QZ_MIPI_setMipiAttr error!\n"},
        {QZ_MIPI_unresetMipi, "QZ_MIPI_unresetMipi error!\n"},
        {QZ_MIPI_unresetSensor, "QZ_MIPI_unresetSensor error!\n"},
    };
    for (const Step &s : kSteps)
        if (s.fn(c) != 0) {
            kx_printText(KX_LOG_ERROR, s.failed);
            return -1;
        }
    return 0;
}

// Not part of QZ_MIPI_initMipi; it uses the same per-receiver loop and SLVS choice as the bring-up
// steps.
HI_S32 QZ_MIPI_disableMipiClock(QZ_VI_CONFIG_S *c) {
    return perReceiver(c, c && slvs(c) ? HI_MIPI_DISABLE_SLVS_CLOCK : HI_MIPI_DISABLE_MIPI_CLOCK,
                       "HI_MIPI_DISABLE_MIPI_CLOCK %d failed\n");
}

// Walks the same four sensor lines as the enable step.
HI_S32 QZ_MIPI_disableSensorClock(QZ_VI_CONFIG_S *c) {
    return perSensor(c, HI_MIPI_DISABLE_SENSOR_CLOCK, "HI_MIPI_DISABLE_SENSOR_CLOCK failed\n");
}
