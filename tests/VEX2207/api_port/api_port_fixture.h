// A channel of the hyperspectral program for its command handlers: the program's settings with a
// small frame pool, a simulated camera root with its databases, the handler table under test on a
// channel whose send port keeps every frame, the programs' clock sped up for the handlers' 1 s
// pauses, the simulated board for the FPGA, and the sqlite3 tool for reading back what the handlers
// stored.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../base_library/api_protocol/api_link_fixture.h"
#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_types.h"
#include "camera_profile/config.h"
#include "camera_root.h"
#include "command_server.h"
#include "devsim.h"
#include "test_support.h"
#include "util/program_settings.h"
#include "util/zel_clock.h"
#include "util/zel_exec.h"

namespace porttest {

using apitest::Bytes;

// Bytes of values as they go on the wire (little-endian, like the host).
template <typename... T>
Bytes le(T... v) {
    Bytes b((sizeof(T) + ... + 0));
    size_t offset = 0;
    ((memcpy(b.data() + offset, &v, sizeof v), offset += sizeof v), ...);
    return b;
}

inline Bytes le16(std::initializer_list<uint16_t> values) {
    Bytes b;
    for (uint16_t v : values) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    }
    return b;
}

template <typename T>
T at(const Bytes &b, size_t offset) {
    T v{};
    if (offset + sizeof v <= b.size()) memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

// The handler of code in a table of the program's layout, or NULL.
inline apiCmdHandler slotOf(const apisFunctionInfo *t, uint8_t code) {
    static constexpr std::span<apiCmdHandler> apisFunctionInfo::*zones[API_ZONE_MCU_FIRST] = {
        &apisFunctionInfo::protocolCameraInfo,      &apisFunctionInfo::protocolCameraPara,
        &apisFunctionInfo::protocolCapturePara,     &apisFunctionInfo::protocolExternalData,
        &apisFunctionInfo::protocolTransmitControl, &apisFunctionInfo::protocolProduction,
        &apisFunctionInfo::protocolNetPara,         &apisFunctionInfo::protocolExtendFunction,
    };
    const ApiDispatchDef &layout = *vex2207Settings.apiDispatch;
    for (int z = 0; z < API_ZONE_MCU_FIRST; ++z)
        if (code >= layout.zones[z].first && code < layout.zones[z].end) {
            const size_t k = code - layout.zones[z].first;
            return k < (t->*zones[z]).size() ? (t->*zones[z])[k] : nullptr;
        }
    return nullptr;
}

// Slots of a table: every zone's, and the heartbeat's.
inline size_t slotCount(const apisFunctionInfo *t) {
    return 1 + t->protocolCameraInfo.size() + t->protocolCameraPara.size() + t->protocolCapturePara.size() +
           t->protocolExternalData.size() + t->protocolTransmitControl.size() + t->protocolProduction.size() +
           t->protocolNetPara.size() + t->protocolExtendFunction.size() + t->protocolMcuUpgrade.size() +
           t->protocolGetMcuInfo.size() + t->protocolSetMcuConfig.size() + t->protocolMcuExtensions.size();
}

class PortTest : public ::testing::Test {
protected:
    explicit PortTest(std::vector<std::string> rootSets = {}) : link(vex2207Settings, options()) {
        EXPECT_EQ(zeltest::buildCameraRoot(root.path(), "VEX2207", rootSets).status, 0);
        zeltest::registerSettingsDbs(vex2207Settings);
        zelSetTimeScale(100);
    }
    ~PortTest() override {
        // The FPGA handlers power the simulated board on; off again, so that its threads end.
        zeldev::resetBoard();
        zelSetTimeScale(1);
        freeApisFunctionInfo(link.ch->apisPort);
        link.ch->apisPort = nullptr;
    }

    // Sends one command and returns the payload of every answer with its code; out receives what
    // was printed meanwhile.
    std::vector<Bytes> exchange(uint8_t cmd, const Bytes &payload, std::string *out = nullptr) {
        const size_t before = sent().size();
        {
            zeltest::CaptureStdout capture;
            link.feed(apitest::makeFrame(cmd, payload, seq_++, 0, 0x03));
            if (out != nullptr) *out = capture.text();
        }
        std::vector<Bytes> answers;
        const std::vector<Bytes> all = sent();
        for (size_t i = before; i < all.size(); ++i)
            if (all[i].size() >= 15 && all[i][6] == cmd) answers.emplace_back(all[i].begin() + 11, all[i].end() - 4);
        return answers;
    }
    // The one answer to a command (empty when there is none or more than one).
    Bytes ask(uint8_t cmd, const Bytes &payload = {}, std::string *out = nullptr) {
        const std::vector<Bytes> a = exchange(cmd, payload, out);
        EXPECT_EQ(a.size(), 1u) << "answers to 0x" << std::hex << int(cmd);
        return a.size() == 1 ? a[0] : Bytes{};
    }
    // Starts the command-server stand-in of this root (board paths placed under it) and connects to it.
    static void startShell(zeltest::CommandServer &server) {
        server.writeSettings(R"({"boardPaths": true})");
        EXPECT_TRUE(server.start());
        zelExecInit();
    }
    std::vector<Bytes> sent() const {
        std::lock_guard<std::mutex> g(apitest::wire().lock);
        return apitest::wire().sent;
    }

    // The value of an item as the sqlite3 tool reads it, without the line end.
    std::string item(const std::string &table, const std::string &name) const {
        const std::string db = table == "info" ? zeltest::infoDb(root.path()) : zeltest::configDb(root.path());
        std::string v = zeltest::sqliteOutput(db, "select value from " + table + " where item='" + name + "';",
                                              {"-noheader"});
        if (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }

    apitest::Link link;
    zeltest::ScopedRoot root;

private:
    static apitest::LinkOptions options() {
        apitest::LinkOptions o;
        o.deviceType = vex2207::API_QX;
        o.poolBlocks = 8;
        o.recordDispatch = false;
        return o;
    }
    uint8_t seq_ = 0;
};

}  // namespace porttest
