// What the three sensor drivers share, run over each of them on the simulated board: registration
// and its refusals, the null-pointer answer, the per-frame register-set rule, a bus that does not
// open and a selection refused at open.
#include "Hisilicon/sns_comm.h"

#include <filesystem>
#include <functional>

#include "sns_fixture.h"

using namespace snstest;

namespace {

// One row per sensor driver: its object, the pipe it is registered on (its bus too, through
// registerSensor), the SENSOR_ID its callbacks must report, and its per-pipe state array, which
// registration fills and unregistration empties.
struct Driver {
    const char *name;
    ISP_SNS_OBJ_S *obj;
    int pipe;
    SENSOR_ID id;
    ISP_SNS_STATE_S **states;
};

// The IMX265 sits on pipe 3 and the other two on pipe 0. The expected id is the model number in
// each row.
const Driver kDrivers[] = {
    {"IMX265", &stSnsImx265Obj, 3, 265, g_pastImx265},
    {"IMX577", &stSnsImx577Obj, 0, 577, g_pastImx577},
    // Nothing in the program registers the twin; the test does, to see what it would register.
    {"IMX477", &stSnsImx477Obj, 0, 477, g_pastImx477},
};

// The stand-in's call entries of the sensor registrations, in order.
std::vector<std::string> registrationCalls() {
    // Keeps the journal lines that are "call" events naming one of the two ops. Each kept line is
    // cut from "HI_MPI_" through the end of the op name, so a line yields just
    // "HI_MPI_AE_SensorRegCallBack" and none of the text around it.
    std::vector<std::string> ops;
    for (const std::string &l : zelhisi::journalLines())
        for (const char *op : {"SensorRegCallBack", "SensorUnRegCallBack"}) {
            // "SensorRegCallBack" does not occur inside "SensorUnRegCallBack", so each line
            // matches at most one op and is never counted twice.
            const size_t at = l.find(op);
            if (l.find("\"event\":\"call\"") == std::string::npos || at == std::string::npos) continue;
            const size_t from = l.find("HI_MPI_");
            ops.push_back(l.substr(from, at + strlen(op) - from));
        }
    return ops;
}

}  // namespace

TEST_F(Sensors, RegistrationOrderAndRefusals) {
    // Registration reaches ISP, then AE, then AWB, and unregistration follows the same order. The
    // comparison is exact, so any extra or reordered call fails.
    const std::vector<std::string> reg = {"HI_MPI_ISP_SensorRegCallBack", "HI_MPI_AE_SensorRegCallBack",
                                          "HI_MPI_AWB_SensorRegCallBack"};
    const std::vector<std::string> unreg = {"HI_MPI_ISP_SensorUnRegCallBack", "HI_MPI_AE_SensorUnRegCallBack",
                                            "HI_MPI_AWB_SensorUnRegCallBack"};
    // One armed failure: the sub-call that fails, whether it is hit while unregistering rather
    // than registering, and the line the driver must print about it.
    struct Refusal {
        const char *op;  // the stand-in's failure switch
        bool onUnregister;
        const char *line;
    };
    const Refusal refusals[] = {
        {"ISP_SensorRegCallBack", false, "[Info]:sensor register callback function failed!\n"},
        {"AE_SensorRegCallBack", false, "[Info]:sensor register callback function to ae lib failed!\n"},
        {"AWB_SensorRegCallBack", false, "[Info]:sensor register callback function to awb lib failed!\n"},
        {"ISP_SensorUnRegCallBack", true, "[Info]:sensor unregister callback function failed!\n"},
        {"AE_SensorUnRegCallBack", true, "[Info]:sensor unregister callback function to ae lib failed!\n"},
        {"AWB_SensorUnRegCallBack", true, "[Info]:sensor unregister callback function to awb lib failed!\n"},
    };
    for (const Driver &d : kDrivers) {
        SCOPED_TRACE(d.name);
        const ISP_SNS_OBJ_S &o = *d.obj;
        // All nine slots must be filled, since the ISP and this test call them without checking.
        EXPECT_TRUE(o.pfnRegisterCallback && o.pfnUnRegisterCallback && o.pfnSetBusInfo && o.pfnStandby && o.pfnRestart &&
                    o.pfnMirrorFlip && o.pfnWriteReg && o.pfnReadReg && o.pfnSetInit);
        // Both the simulated layer and its journal start empty for each driver, so one driver's
        // calls never show in the next driver's list.
        zelhisi::reset();
        zelhisi::journalClear();
        ALG_LIB_S ae = hisitest::aeLib(d.pipe), awb = hisitest::awbLib(d.pipe);
        // ASSERT here ends the whole test, not just this driver's pass.
        ASSERT_EQ(o.pfnRegisterCallback(d.pipe, &ae, &awb), 0);
        EXPECT_EQ(registrationCalls(), reg);
        EXPECT_EQ(callbacks(d.pipe).id, d.id);
        EXPECT_NE(d.states[d.pipe], nullptr);
        zelhisi::journalClear();
        // The journal is cleared first, so only the unregistration's calls are compared.
        ASSERT_EQ(o.pfnUnRegisterCallback(d.pipe, &ae, &awb), 0);
        EXPECT_EQ(registrationCalls(), unreg);
        // After unregistering, the recorded id drops back to 0 and the driver's state slot for the
        // pipe is null again.
        EXPECT_EQ(callbacks(d.pipe).id, 0);
        EXPECT_EQ(d.states[d.pipe], nullptr);

        for (const Refusal &r : refusals) {
            SCOPED_TRACE(r.op);
            // The reset disarms the previous row's failure switch, so only one sub-call fails at a
            // time.
            zelhisi::reset();
            // Unregistration is refused only after a registration that succeeded.
            if (r.onUnregister) {
                ASSERT_EQ(o.pfnRegisterCallback(d.pipe, &ae, &awb), 0);
            }
            // The code armed in the switch must come back unchanged from the driver's call, so the
            // driver passes the failing call's code through.
            const HI_S32 code = static_cast<HI_S32>(0xA01C8010u);
            // The failure is limited to this driver's pipe, and control answers "ok" once it is
            // armed.
            ASSERT_EQ(zelhisi::control(std::string("fail ") + r.op + " code 0xA01C8010 pipe " + std::to_string(d.pipe)), "ok");
            Printed out;
            // A refused AE step is only reached after ISP succeeded, and a refused AWB step only
            // after ISP and AE, because of the order checked above.
            EXPECT_EQ(r.onUnregister ? o.pfnUnRegisterCallback(d.pipe, &ae, &awb) : o.pfnRegisterCallback(d.pipe, &ae, &awb), code);
            EXPECT_NE(out.text().find(r.line), std::string::npos);
        }
    }
}

// The twin stays out of the program: its object is named in its own driver alone.
TEST(SensorDrivers, NothingRegistersTheImx477) {
    // Every regular file under the TK820 sources is scanned, except those in the twin's own driver
    // directory.
    size_t files = 0;
    for (const auto &f : std::filesystem::recursive_directory_iterator(zeltest::sourceDir() + "/TK820")) {
        if (!f.is_regular_file() || f.path().string().find("/sony_imx477/") != std::string::npos) continue;
        ++files;
        EXPECT_EQ(zeltest::readFile(f.path().string()).find("stSnsImx477Obj"), std::string::npos) << f.path();
    }
    // More than ten files must have been read, so a wrong source path cannot pass the check with
    // nothing scanned.
    EXPECT_GT(files, 10u);
}

TEST_F(Sensors, NullPointerOrPipeWithoutState) {
    using Call = std::function<HI_S32(const zelhisi::SensorCallbacks &, int pipe, bool null)>;
    // Void callbacks return this marker from their lambda, and for them only the printed line is
    // checked.
    static constexpr HI_S32 kVoid = 1;  // the callback returns nothing: only its line is checked
    struct Row {
        const char *name;
        Call call;
    };
    const Row rows[] = {
        {"image mode", [](auto &cb, int p, bool null) {
             // A filled record, so on pipe 7 only the missing state can draw the null-pointer
             // message.
             ISP_CMOS_SENSOR_IMAGE_MODE_S m{2048, 1536, 30, 0};
             return cb.isp.pfn_cmos_set_image_mode(p, null ? nullptr : &m);
         }},
        {"isp default", [](auto &cb, int p, bool null) {
             ISP_CMOS_DEFAULT_S d{};
             return cb.isp.pfn_cmos_get_isp_default(p, null ? nullptr : &d);
         }},
        {"black level", [](auto &cb, int p, bool null) {
             ISP_CMOS_BLACK_LEVEL_S b{};
             return cb.isp.pfn_cmos_get_isp_black_level(p, null ? nullptr : &b);
         }},
        {"register set", [](auto &cb, int p, bool null) {
             ISP_SNS_REGS_INFO_S r{};
             return cb.isp.pfn_cmos_get_sns_reg_info(p, null ? nullptr : &r);
         }},
        {"awb gains", [](auto &cb, int p, bool null) {
             HI_U32 g[4] = {};
             return cb.isp.pfn_cmos_get_awb_gains(p, null ? nullptr : g);
         }},
        {"ae default", [](auto &cb, int p, bool null) {
             AE_SENSOR_DEFAULT_S a{};
             cb.ae.pfn_cmos_get_ae_default(p, null ? nullptr : &a);
             return kVoid;
         }},
        {"fps", [](auto &cb, int p, bool null) {
             AE_SENSOR_DEFAULT_S a{};
             cb.ae.pfn_cmos_fps_set(p, 30, null ? nullptr : &a);
             return kVoid;
         }},
        {"gain table", [](auto &cb, int p, bool null) {
             HI_U32 lin = 2048, code = 0;
             // Only the linear-gain pointer is nulled; the code pointer stays valid in both cases.
             cb.ae.pfn_cmos_again_calc_table(p, null ? nullptr : &lin, &code);
             return kVoid;
         }},
        {"awb default", [](auto &cb, int p, bool null) {
             AWB_SENSOR_DEFAULT_S a{};
             return cb.awb.pfn_cmos_get_awb_default(p, null ? nullptr : &a);
         }},
        {"awb spectral default", [](auto &cb, int p, bool null) {
             AWB_SPEC_SENSOR_DEFAULT_S a{};
             return cb.awb.pfn_cmos_get_awb_spec_default(p, null ? nullptr : &a);
         }},
    };
    for (const Driver &d : kDrivers) {
        SCOPED_TRACE(d.name);
        zelhisi::reset();
        // registered also runs the ISP global init, so each pipe's state is set up before the rows
        // call into it.
        const zelhisi::SensorCallbacks cb = registered(*d.obj, d.pipe);
        for (const Row &r : rows) {
            // A null record on the registered pipe, then a good record on pipe 7, which has no state.
            for (const auto &[pipe, null] : {std::pair{d.pipe, true}, std::pair{7, false}}) {
                SCOPED_TRACE(testing::Message() << r.name << " pipe " << pipe);
                Printed out;
                // Each row is called twice: with a null record on the registered pipe, and with a
                // real record on pipe 7. Both calls must print "Null Pointer!", and a callback
                // that returns a value must return HI_ERR_ISP_NULL_PTR.
                const HI_S32 rc = r.call(cb, pipe, null);
                if (rc != kVoid) {
                    EXPECT_EQ(rc, HI_ERR_ISP_NULL_PTR);
                }
                EXPECT_NE(out.text().find("[Info]:Null Pointer!\n"), std::string::npos);
            }
        }
        // The object's own pointers.
        ISP_INIT_ATTR_S init{};
        // Only an AE library is built, because the registration below passes a null AWB one and
        // must be refused for it.
        ALG_LIB_S ae = hisitest::aeLib(d.pipe);
        Printed out;
        EXPECT_EQ(d.obj->pfnSetInit(d.pipe, nullptr), HI_ERR_ISP_NULL_PTR);
        EXPECT_EQ(d.obj->pfnRegisterCallback(d.pipe, &ae, nullptr), HI_ERR_ISP_NULL_PTR);
        // A zeroed init record is accepted, and the driver then prints a "[Func]:" line.
        EXPECT_EQ(d.obj->pfnSetInit(d.pipe, &init), 0);
        EXPECT_NE(out.text().find("[Func]:"), std::string::npos);
    }
}

TEST_F(Sensors, RegisterSetMarksOnlyWhatChanged) {
    struct Row {
        const Driver &driver;
        std::vector<std::pair<HI_U32, HI_U8>> entries;  // register, delay
        HI_U8 devAddr, maxDelay;
        HI_U32 slaveDev;
        HI_U32 lines;                   // an integration time whose update changes one entry
        std::vector<HI_U32> linesMark;  // the entries it marks
        std::vector<HI_U32> fpsMark;    // the entries 15 fps marks besides the slave-sync record
    };
    // IMX265 has five entries on device address 0x20, a largest delay of 1 and slave-bind device
    // 1, and its 15 fps change marks only the slave-sync record. IMX577 has eleven entries on
    // 0x34, a largest delay of 3 and slave device 0.
    const Row rows[] = {
        {kDrivers[0],
         {{0x308D, 0}, {0x308E, 0}, {0x308F, 0}, {0x3204, 1}, {0x3205, 1}},
         0x20, 1, 1, 1576 - 0x100, {1}, {}},
        {kDrivers[1],
         {{0x0341, 0}, {0x0340, 0}, {0x0205, 1}, {0x0204, 1}, {0x020F, 1}, {0x020E, 1}, {0x3FF9, 1}, {0x0203, 1},
          {0x0202, 1}, {0x3F3B, 0}, {0x3F3A, 0}},
         0x34, 3, 0, 0x100, {8}, {0, 1, 9, 10}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.driver.name);
        zelhisi::reset();
        const int p = r.driver.pipe;
        const zelhisi::SensorCallbacks cb = registered(*r.driver.obj, p);
        AE_SENSOR_DEFAULT_S ae{};
        // AE defaults and then 30 fps set the starting timing before the first register set is
        // taken.
        cb.ae.pfn_cmos_get_ae_default(p, &ae);
        cb.ae.pfn_cmos_fps_set(p, 30, &ae);

        // fresh sets bConfig to HI_FALSE, and the driver answers with the full set: every entry
        // and the slave-sync record are marked.
        ISP_SNS_REGS_INFO_S info = regs(cb, p, true);
        EXPECT_EQ(info.enSnsType, ISP_SNS_I2C_TYPE);
        // The bus equals the pipe because registerSensor gives bus p to pipe p.
        EXPECT_EQ(info.unComBus.s8I2cDev, p);
        EXPECT_EQ(info.u8Cfg2ValidDelayMax, r.maxDelay);
        // ASSERT before the loop, so the index never runs past the entries the driver filled.
        ASSERT_EQ(info.u32RegNum, r.entries.size());
        for (size_t i = 0; i < r.entries.size(); ++i) {
            const ISP_I2C_DATA_S &e = info.astI2cData[i];
            SCOPED_TRACE(i);
            EXPECT_TRUE(e.bUpdate);
            EXPECT_EQ(e.u32RegAddr, r.entries[i].first);
            EXPECT_EQ(e.u8DelayFrmNum, r.entries[i].second);
            EXPECT_EQ(e.u8DevAddr, r.devAddr);
            EXPECT_EQ(e.u32AddrByteNum, 2u);
            EXPECT_EQ(e.u32DataByteNum, 1u);
        }
        EXPECT_TRUE(info.stSlvSync.bUpdate);
        EXPECT_EQ(info.stSlvSync.u8DelayFrmNum, 2);
        EXPECT_EQ(info.stSlvSync.u32SlaveBindDev, r.slaveDev);

        auto marked = [&](const ISP_SNS_REGS_INFO_S &in) {
            std::vector<HI_U32> m;
            for (HI_U32 i = 0; i < in.u32RegNum; ++i)
                if (in.astI2cData[i].bUpdate) m.push_back(i);
            return m;
        };
        // Requests with bConfig set report changes since the previous request. Nothing changed
        // since the full set, so no entry and no slave sync is marked. The steps below build on
        // each other, so their order matters.
        info = regs(cb, p);
        EXPECT_TRUE(marked(info).empty());
        EXPECT_FALSE(info.stSlvSync.bUpdate);
        cb.ae.pfn_cmos_inttime_update(p, r.lines);
        info = regs(cb, p);
        EXPECT_EQ(marked(info), r.linesMark);
        EXPECT_FALSE(info.stSlvSync.bUpdate);
        // Dropping to 15 fps re-marks the listed entries and the slave-sync record, again with a
        // delay of 2.
        cb.ae.pfn_cmos_fps_set(p, 15, &ae);
        info = regs(cb, p);
        EXPECT_EQ(marked(info), r.fpsMark);
        EXPECT_TRUE(info.stSlvSync.bUpdate);
        EXPECT_EQ(info.stSlvSync.u8DelayFrmNum, 2);
    }
}

TEST_F(Sensors, BusThatDoesNotOpen) {
    struct Row {
        const char *name;
        int (*open)(VI_PIPE);
        HI_S32 (*read)(VI_PIPE, HI_U32);
        HI_S32 (*write)(VI_PIPE, HI_U32, HI_U32);
        HI_S32 readResult;
        // For IMX477 the read returns 0 and prints nothing, because it does not use the bus.
        const char *readLine;  // nullptr: the read does not touch the bus
    };
    const Row rows[] = {
        {"IMX265", imx265_i2c_init, imx265_read_register, imx265_write_register, -1, "imx265 i2c fd < 0!\n"},
        {"IMX577", imx577_i2c_init, imx577_read_register, imx577_write_register, -1, "imx577 i2c fd < 0!\n"},
        {"IMX477", imx477_i2c_init, imx477_read_register, imx477_write_register, 0, nullptr},
    };
    // Makes every open of bus 4 fail, for all three rows.
    zeldev::failAdd({"i2c-4", "absent", 0, -1, 0, 0, -1});
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Printed out;
        EXPECT_EQ(r.open(4), -1);
        EXPECT_EQ(r.read(4, 0x3000), r.readResult);
        // The write is lost: it reports so.
        EXPECT_EQ(r.write(4, 0x3000, 0), -1);
        const std::string text = out.text();
        // All three drivers print the same open-failure line naming /dev/hi_i2c_drv-4.
        EXPECT_NE(text.find("[Info]:Open /dev/hi_i2c_drv-4 error!\n"), std::string::npos) << text;
        if (r.readLine) {
            EXPECT_NE(text.find(r.readLine), std::string::npos) << text;
        }
    }
    // No write at all reached bus 4.
    EXPECT_TRUE(zeldev::journal("i2c-4", "write").empty());
}

// The status monitor reads the colour sensor's temperature every second, also while a pipeline
// restart has the buses closed: a closed bus is said once, and again only after it was open and closed.
TEST_F(Sensors, ClosedBusIsSaidOncePerClose) {
    struct Row {
        const char *name;
        int pipe;
        int (*open)(VI_PIPE);
        int (*close)(VI_PIPE);
        HI_S32 (*read)(VI_PIPE, HI_U32);
        HI_U32 reg;
        const char *line;
    };
    const Row rows[] = {
        {"IMX265", 3, imx265_i2c_init, imx265_i2c_exit, imx265_read_register, 0x308D, "imx265 i2c fd < 0!\n"},
        {"IMX577", 0, imx577_i2c_init, imx577_i2c_exit, imx577_read_register, 0x013A, "imx577 i2c fd < 0!\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The sensor clock of the pipe's source is switched on, so the open below can succeed.
        zeldev::tk820SensorClock(zeldev::tk820ClockSource(r.pipe), true);
        Printed out;
        // Three reads on a bus that was never opened fail, and only the first of them prints.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(r.read(r.pipe, r.reg), -1);
        ASSERT_EQ(r.open(r.pipe), 0);
        EXPECT_GE(r.read(r.pipe, r.reg), 0);
        EXPECT_EQ(r.close(r.pipe), HI_SUCCESS);
        // A second close on the closed bus also returns HI_SUCCESS and does not count as a new
        // close.
        EXPECT_EQ(r.close(r.pipe), HI_SUCCESS);  // closing a closed bus changes nothing
        for (int i = 0; i < 5; ++i) EXPECT_EQ(r.read(r.pipe, r.reg), -1);
        const std::string text = out.text();
        size_t lines = 0;
        // Counts each occurrence of the line. Of the eight failed reads, only two speak: the first
        // before the open, and the first after the close.
        for (size_t at = text.find(r.line); at != std::string::npos; at = text.find(r.line, at + 1)) ++lines;
        EXPECT_EQ(lines, 2u) << text;
    }
}

TEST_F(Sensors, SelectionRefusedAtOpen) {
    // Clock 0 feeds bus 0, which both rows use.
    zeldev::tk820SensorClock(0, true);
    // The twin's address 0x10 has no device on the colour sensor's bus: its writes are not acknowledged.
    struct Row {
        const char *name;
        int (*open)(VI_PIPE);
        HI_S32 (*write)(VI_PIPE, HI_U32, HI_U32);
        HI_S32 written;
    };
    for (const Row &r : {Row{"IMX577", imx577_i2c_init, imx577_write_register, 0},
                         Row{"IMX477", imx477_i2c_init, imx477_write_register, -1}}) {
        const auto &[name, open, write, written] = r;
        SCOPED_TRACE(name);
        // Clearing the device journal limits the open and close counts below to this row.
        zeldev::journalClear();
        // Arms a failure of the address-select step on i2c-0. The later open in this row succeeds,
        // so the failure hits that one attempt only.
        zeldev::failAdd({"i2c-0", "select", 0, -1, 0, 1, -1});
        Printed out;
        EXPECT_EQ(open(0), -1);
        EXPECT_NE(out.text().find("[Info]:I2C_SLAVE_FORCE error!\n"), std::string::npos);
        // The refused open must close the descriptor it opened: one open and one close, on the
        // same fd.
        const auto opened = zeldev::journal("i2c-0", "open");
        const auto closed = zeldev::journal("i2c-0", "close");
        ASSERT_EQ(opened.size(), 1u);
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0].fd, opened[0].fd);
        // With no descriptor kept, a write before the next open fails.
        EXPECT_EQ(write(0, 0x0100, 1), -1);
        // The next open selects again and keeps its descriptor.
        EXPECT_EQ(open(0), 0);
        // After a good open, IMX577's write goes through, while IMX477's is not acknowledged and
        // returns -1.
        EXPECT_EQ(write(0, 0x0100, 1), written);
    }
}
