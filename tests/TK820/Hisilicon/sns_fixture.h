// The sensor drivers on the simulated board: registered for their pipes through the media stand-in
// (whose record of the callbacks lets a test call them as the ISP does), or started by its ISP, with
// the I2C journal of the device seam to check what reached the sensors.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../platform/hisi/hisi_fixture.h"
#include "sony_imx265/imx265.h"
#include "sony_imx477/imx477.h"
#include "sony_imx577/imx577.h"

namespace snstest {

// Registers obj for pipe p (on bus p) through its slots, as the ISP bring-up does.
inline HI_S32 registerSensor(ISP_SNS_OBJ_S &obj, int p) {
    ALG_LIB_S ae = hisitest::aeLib(p), awb = hisitest::awbLib(p);
    const HI_S32 rc = obj.pfnRegisterCallback(p, &ae, &awb);
    ISP_SNS_COMMBUS_U bus{};
    bus.s8I2cDev = static_cast<HI_S8>(p);
    obj.pfnSetBusInfo(p, bus);
    return rc;
}

// Standard output and error while the object lives (the drivers print on both).
class Printed {
public:
    Printed() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    ~Printed() {
        if (!done_) text();
    }
    std::string text() {
        done_ = true;
        fflush(nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    }

private:
    bool done_ = false;
};

// One register write on a bus as the journal holds it.
struct Write {
    int reg, value;
    bool platform;  // written by the ISP's per-frame register set, else through a driver's descriptor
    uint64_t tNs;
};

inline std::vector<Write> writes(int bus) {
    std::vector<Write> w;
    for (const zeldev::JournalEntry &e : zeldev::journal("i2c-" + std::to_string(bus), "write"))
        if (e.has("reg") && e.has("value") && e.result >= 0)
            w.push_back({static_cast<int>(e.num("reg")), static_cast<int>(e.num("value")), e.str("origin") == "platform", e.tNs});
    return w;
}

class Sensors : public hisitest::Tk820Media {
protected:
    void TearDown() override {
        // The drivers' descriptors go before the board powers off.
        for (int p = 0; p < SNS_PIPE_NUM; ++p) {
            imx265_i2c_exit(p);
            imx577_i2c_exit(p);
            imx477_i2c_exit(p);
        }
        Tk820Media::TearDown();
    }

    static zelhisi::SensorCallbacks callbacks(int p) { return zelhisi::sensorCallbacks(p); }

    // Registers obj for pipe p and runs the ISP's global init: the callbacks of p, ready to be called.
    zelhisi::SensorCallbacks registered(ISP_SNS_OBJ_S &obj, int p) {
        EXPECT_EQ(registerSensor(obj, p), 0);
        zelhisi::SensorCallbacks cb = callbacks(p);
        if (cb.isp.pfn_cmos_sensor_global_init) cb.isp.pfn_cmos_sensor_global_init(p);
        return cb;
    }

    // The pipe started the program's way, its sensor started by the ISP's Init and Run running.
    void start(ISP_SNS_OBJ_S &obj, int p) {
        initSys();
        ASSERT_TRUE(initMipi());
        ASSERT_EQ(createVi(p), 0);
        ASSERT_EQ(initIsp(p, [&obj](int q) { return registerSensor(obj, q); }), 0);
    }

    // The current register set (a per-frame request), as the ISP would receive it.
    static ISP_SNS_REGS_INFO_S regs(const zelhisi::SensorCallbacks &cb, int p, bool fresh = false) {
        ISP_SNS_REGS_INFO_S info{};
        info.bConfig = fresh ? HI_FALSE : HI_TRUE;
        EXPECT_EQ(cb.isp.pfn_cmos_get_sns_reg_info(p, &info), 0);
        return info;
    }
};

}  // namespace snstest
