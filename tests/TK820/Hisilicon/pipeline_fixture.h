// The program's media pipeline on the simulated board: its real sensor drivers, ISP and bring-up,
// with the program clock sped up (the colour sensor's 2 s start and the FPGA pauses), and readers of
// the media stand-in's journal.
#pragma once

#include <filesystem>
#include <fstream>

#include <cjson/cJSON.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Hisilicon/qz_isp.h"
#include "../../platform/hisi/output_fixture.h"
#include "Hisilicon/qz_sys.h"
#include "Hisilicon/qz_venc.h"
#include "Hisilicon/qz_video.h"
#include "doubles.h"
#include "sns_fixture.h"
#include "test_support.h"
#include "util/zel_clock.h"

namespace pipetest {

using zeltest::CaptureStdout;
using Names = std::vector<std::string>;

constexpr int kPipes[6] = {0, 2, 3, 4, 5, 6};

// One "call" entry of the media stand-in's journal.
struct Call {
    std::string op;
    std::vector<std::pair<std::string, std::string>> strs;
    std::vector<std::pair<std::string, long long>> nums;

    bool has(const std::string &k) const {
        for (const auto &n : nums)
            if (n.first == k) return true;
        for (const auto &s : strs)
            if (s.first == k) return true;
        return false;
    }
    long long num(const std::string &k) const {
        for (const auto &n : nums)
            if (n.first == k) return n.second;
        return -1;
    }
    std::string str(const std::string &k) const {
        for (const auto &s : strs)
            if (s.first == k) return s.second;
        return "";
    }
};

inline std::vector<Call> journalEvents(const char *event) {
    std::vector<Call> out;
    for (const std::string &l : zelhisi::journalLines()) {
        cJSON *j = cJSON_Parse(l.c_str());
        if (j == nullptr) continue;
        const cJSON *ev = cJSON_GetObjectItemCaseSensitive(j, "event");
        if (cJSON_IsString(ev) && std::string(ev->valuestring) == event) {
            Call c;
            for (const cJSON *f = j->child; f != nullptr; f = f->next) {
                if (cJSON_IsString(f)) c.strs.push_back({f->string, f->valuestring});
                if (cJSON_IsNumber(f)) c.nums.push_back({f->string, static_cast<long long>(f->valuedouble)});
            }
            c.op = c.str("op");
            // The grab and dispatch threads the first start leaves running call the platform on their
            // own time; the pipeline's order is that of its caller.
            const std::string thread = c.str("thread");
            if (thread == "QZ_VI_getViData" || thread == "QZ_ViDataDispat") {
                cJSON_Delete(j);
                continue;
            }
            if (c.op != "HI_MPI_ISP_Run") out.push_back(std::move(c));
        }
        cJSON_Delete(j);
    }
    return out;
}

inline std::vector<Call> calls() { return journalEvents("call"); }

inline bool called(const std::string &op, long long idx, const char *key = "idx") {
    for (const Call &c : calls())
        if (c.op == op && c.num(key) == idx) return true;
    return false;
}

// The receiver requests in order: {number, receiver or sensor clock}.
inline std::vector<std::pair<int, int>> mipiRequests() {
    std::vector<std::pair<int, int>> out;
    for (const Call &c : journalEvents("mipi")) out.push_back({static_cast<int>(c.num("nr")), static_cast<int>(c.num("arg"))});
    return out;
}

inline std::vector<std::pair<int, int>> fullMipiChain() {
    std::vector<std::pair<int, int>> r{{11, 10}};
    for (int nr : {12, 7})
        for (int d : kPipes) r.push_back({nr, d});
    for (int nr : {16, 5})
        for (int s = 0; s < 4; ++s) r.push_back({nr, s});
    for (int nr : {1, 8})
        for (int d : kPipes) r.push_back({nr, d});
    for (int s = 0; s < 4; ++s) r.push_back({6, s});
    return r;
}
inline const std::vector<std::pair<int, int>> kFullMipiChain = fullMipiChain();

// The requests issued between each open of "/dev/hi_mipi" and its close.
inline std::vector<size_t> mipiOpenGroups() {
    std::vector<size_t> groups;
    bool open = false;
    for (const zeldev::JournalEntry &e : zeldev::journal("hi_mipi")) {
        if (e.event == "open" && e.result >= 0) {
            EXPECT_FALSE(open);
            open = true;
            groups.push_back(0);
        } else if (e.event == "ioctl") {
            EXPECT_TRUE(open);
            if (!groups.empty()) ++groups.back();
        } else if (e.event == "close") {
            open = false;
        }
    }
    EXPECT_FALSE(open);
    return groups;
}

// Whether a thread of that name (cut to 15 characters) runs in this process.
inline bool threadRuns(const std::string &name) {
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name.substr(0, 15)) return true;
    }
    return false;
}


// Stream threads started since the journal was cleared: each asks channel 0's attributes first.
inline int vencThreadStarts() {
    int n = 0;
    for (const Call &c : calls())
        if (c.op == "HI_MPI_VENC_GetChnAttr" && c.num("chn") == 0) ++n;
    return n;
}

// The calls into the modules the pipeline starts, in order: their doubles', then the encoder's as the
// stand-in saw them (the channels created, and each stream thread once it has set up).
inline Names laterModules() {
    Names out;
    for (const zeltest::DoubleCall &c : zeltest::doubleCalls()) out.push_back(c.function);
    bool created = false;
    for (const Call &c : calls()) created = created || c.op == "HI_MPI_VENC_CreateChn";
    if (!created) return out;
    out.push_back("initHiVENC");
    hisitest::eventually([] { return vencThreadStarts() > 0; }, 5000);
    for (int i = vencThreadStarts(); i > 0; --i) out.push_back("QZ_VENC_startGetStream");
    return out;
}

// The GPU runtime's switch threads in this process by kernel thread id, once the GPU threads have
// named themselves too: every first start of the pipeline starts one GPU thread and one switch thread.
// (Threads the OpenCL platform starts from the GPU thread carry its name, so only the switch threads
// tell the starts apart.)
inline std::vector<std::string> gpuThreadIds() {
    std::vector<std::string> ids;
    zeltest::waitFor([&] {
        ids.clear();
        size_t runs = 0;
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
            const std::string comm = zeltest::readFile(e.path().string() + "/comm");
            if (comm == "gpuThread\n") ++runs;
            if (comm == "gpuThreadSwitch\n") ids.push_back(e.path().filename().string());
        }
        std::sort(ids.begin(), ids.end());
        return !ids.empty() && runs >= ids.size();
    });
    return ids;
}

class Pipeline : public snstest::Sensors {
protected:
    void SetUp() override {
        Sensors::SetUp();
        zelSetTimeScale(20);
        fresh();
    }
    void TearDown() override {
        closeAll();
        zelSetTimeScale(1);
        zeldev::failClear();
        zeltest::clearDoubles();
        Sensors::TearDown();
    }

    // As on the camera, the capture threads (GPU, dispatch, VPSS feed, grab) start once and run for the
    // life of the process: every bring-up after the process's first comes up as a restart does, so that
    // no second GPU thread runs beside the first.
    static inline bool captureThreadsRun = false;

    void fresh() {
        zeltest::clearDoubles();
        stViConfig = {};
        stViConfig.hot = captureThreadsRun ? 1 : 0;
        exposureMode = 0;
        vibindvoPipe = vibindvoCh = -1;
    }

    // Every ISP closed (its run thread joined), as the teardown of a restart does.
    void closeAll() {
        CaptureStdout quiet;
        // The encoder channels closed, as qz_videoStop does, which ends the stream thread.
        for (int c = 0; c < static_cast<int>(VENC_CH_MAX); ++c) closeVenc(c);
        EXPECT_TRUE(hisitest::eventually([] { return hisitest::highFds() == 0; }));
        for (int i = 0; i < stViConfig.s32WorkingViNum; ++i) QZ_ISP_CloseIsp(stViConfig.as32WorkingViId[i], &stViConfig.astViInfo[i]);
        // qz_video filled the configuration: a first bring-up started the capture threads.
        if (stViConfig.s32WorkingViNum > 0) captureThreadsRun = true;
    }

    // A new board and media world for the next case of a table.
    void resetWorld() {
        closeAll();
        for (int p = 0; p < SNS_PIPE_NUM; ++p) {
            imx265_i2c_exit(p);
            imx577_i2c_exit(p);
        }
        zeldev::failClear();
        zelhisi::setStepped(false);
        zelhisi::reset();
        zeldev::resetBoard();
        zelhisi::setStepped(true);
        zeldev::journalClear();
        fresh();
    }

    // main's order: FPGAs in reset, the pipeline, FPGAs released and set up.
    void startPipeline() {
        ASSERT_EQ(resetSensorFpga(), 0);
        ASSERT_EQ(qz_video(), 0);
        ASSERT_EQ(setSensorFpga(), 0);
        ASSERT_EQ(configImx265Fpga(), 0);
    }

    // Every pipe's ISP loop runs: frames from now on reach them.
    void waitRunning() {
        ASSERT_TRUE(hisitest::eventually([] {
            const std::string q = zelhisi::control("query exposure");
            size_t n = 0;
            for (size_t at = q.find("\"running\":true"); at != std::string::npos; at = q.find("\"running\":true", at + 1)) ++n;
            return n == std::size(kPipes);
        }));
    }

    zeltest::ScopedRoot root_;
};

}  // namespace pipetest
