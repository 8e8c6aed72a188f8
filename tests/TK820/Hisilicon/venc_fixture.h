// The encoder module on the media stand-in: the VPSS groups and the channel set brought up as the
// pipeline does, the stream thread started and ended, scripted outputs, and a consumer that keeps
// what reaches the consumers' boxes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../../platform/hisi/output_fixture.h"
#include "../doubles/doubles_consumer.h"
#include "Database/config.h"
#include "Hisilicon/qz_venc.h"
#include "VencH264/h264_send.h"
#include "VencMp4/save_mp4.h"
#include "VencPicture/pic_make.h"
#include "Web/web_preview.h"
#include "doubles.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "thread_apis/msgbox.h"
#include "util/program_settings.h"

namespace venctest {

using namespace tk820;


// One record a consumer received, with the bytes its blocks held.
struct Got {
    uint32_t type;
    std::vector<std::vector<uint8_t>> packs;  // H.264: one per VencBlk entry
    std::vector<uint32_t> memTypes;
    uint32_t picLen;
    std::vector<uint8_t> picture;  // JPEG: Savemem up to picLen
    uint32_t saveIdex;
};

class Sink {
public:
    Sink() {
        zeltest::setRecordConsumer([this](const MsgBoxMsgInfo &m) {
            Got g{m.msg_type, {}, {}, m.picLen[0], {}, m.SaveIdex};
            for (uint32_t i = 0; i < m.VencBlkNum; ++i) {
                const auto *p = static_cast<const uint8_t *>(m.VencBlk[i].Mem);
                g.packs.emplace_back(p, p + m.VencBlk[i].Len);
                g.memTypes.push_back(m.VencBlk[i].memType);
            }
            if (m.Savemem != nullptr) {
                const auto *p = static_cast<const uint8_t *>(m.Savemem);
                g.picture.assign(p, p + m.picLen[0]);
            }
            zeltest::freeRecordBlocks(m);
            std::lock_guard<std::mutex> l(lock_);
            got_.push_back(std::move(g));
        });
    }
    ~Sink() { zeltest::setRecordConsumer(nullptr); }
    std::vector<Got> got() {
        std::lock_guard<std::mutex> l(lock_);
        return got_;
    }
    size_t count() {
        std::lock_guard<std::mutex> l(lock_);
        return got_.size();
    }
    void clear() {
        std::lock_guard<std::mutex> l(lock_);
        got_.clear();
    }

private:
    std::mutex lock_;
    std::vector<Got> got_;
};

// The stand-in's journal of the given operations as "Op(chn)" or "Op(chn,pictures)".
inline std::vector<std::string> platformCalls(std::initializer_list<std::string_view> ops) {
    std::vector<std::string> out;
    for (const std::string &l : zelhisi::journalLines()) {
        for (std::string_view op : ops) {
            const std::string key = "\"op\":\"HI_MPI_VENC_" + std::string(op) + "\"";
            if (l.find(key) == std::string::npos) continue;
            const size_t c = l.find("\"chn\":");
            std::string s = std::string(op) + "(" + std::to_string(atoi(l.c_str() + c + 6));
            const size_t p = l.find("\"pictures\":");
            if (p != std::string::npos) s += "," + std::to_string(atoi(l.c_str() + p + 11));
            out.push_back(s + ")");
        }
    }
    return out;
}

// The picture, preview, live sender's and recorder's boxes in place of their threads, created once,
// their records handed to the test consumer.
inline void servePictureBox() {
    static const bool served = [] {
        for (threadMsgBoxHandleInfo *box :
             {&pictureMakeThreadMsgBoxHandle, &webPreviewMsgBoxHandle, &h264ThreadMsgBoxHandle, &mp4ThreadMsgBoxHandle}) {
            createMsgBox(box);
            std::thread([box] {
                for (;;) {
                    MsgBoxMsgInfo m{};
                    if (fetchMsgByWait(box, &m, sizeof m, -1) == static_cast<int>(sizeof m)) zeltest::consumeRecord(m);
                }
            }).detach();
        }
        return true;
    }();
    (void)served;
}

class QzVenc : public hisitest::OutputMedia {
protected:
    void SetUp() override {
        OutputMedia::SetUp();
        // The recording and live channels put out an IDR picture on the same frame, each with three
        // small packs held until its consumer frees them: the cut-down 1K pool holds both outputs.
        settings.editPools()[MEMP_1K].count = 8;
        ASSERT_EQ(memp_init(), 0);
        servePictureBox();
        for (int t : {MEMP_1K, MEMP_1M, MEMP_RGB}) freeAtStart[t] = memp_getFreeNum(t);
        config.videoResolutionVal = 3;
        config.mp4Rgbout = config.mp4out = config.h264Rgbout = config.h264out = 1;
        writePreviewImage = false;
        for (int &s : vencStreamStatus) s = 0;
        zeltest::clearDoubles();
    }

    void TearDown() override {
        stopThread();
        for (int t : {MEMP_1K, MEMP_1M, MEMP_RGB}) EXPECT_EQ(memp_getFreeNum(t), freeAtStart[t]) << "pool " << t;
        memp_release();
        OutputMedia::TearDown();
    }

    // The VPSS groups and the channel set as the pipeline brings them up.
    void bringUp() {
        startVpss();
        zelhisi::journalClear();
        zeltest::CaptureStdout quiet;
        ASSERT_EQ(initHiVENC(), 0);
    }

    void startThread() {
        {
            zeltest::CaptureStdout capture;
            ASSERT_EQ(QZ_VENC_startGetStream(), 0);
            // Set up once the last channel's buffer is printed.
            ASSERT_TRUE(zeltest::waitFor([&] { return capture.text().find("venc buffer info ch:7 ") != std::string::npos; }));
        }
        threadRunning = true;
    }

    // qz_videoStop's part: every channel closed, which ends the thread.
    void stopThread() {
        if (!threadRunning) return;
        zeltest::CaptureStdout quiet;
        for (int c = 0; c < static_cast<int>(VENC_CH_MAX); ++c) closeVenc(c);
        EXPECT_TRUE(zeltest::waitFor([] { return hisitest::highFds() == 0; }));
        threadRunning = false;
    }

    // Scripts outputs on a channel and waits until the thread has fetched and released them all.
    void script(int chn, const std::string &outputs, size_t n) {
        const uint64_t before = fetched(chn);
        ASSERT_EQ(zelhisi::control("venc-script " + std::to_string(chn) + " " + outputs).substr(0, 2), "ok");
        ASSERT_TRUE(zeltest::waitFor([&] { return fetched(chn) >= before + n && status(chn).u32LeftStreamFrames == 0; }))
            << outputs;
        ASSERT_TRUE(zeltest::waitFor([&] { return vencCount(chn, "pending") == 0; }));
    }

    // The encoders' binds as the stand-in journaled them: "group/channel>encoder channel".
    static std::vector<std::string> vencBinds() {
        std::vector<std::string> out;
        for (const std::string &l : zelhisi::journalLines()) {
            if (l.find("\"op\":\"HI_MPI_SYS_Bind\"") == std::string::npos || l.find("\"dst_mod\":8,") == std::string::npos) continue;
            auto num = [&l](const char *key) { return std::to_string(atoi(l.c_str() + l.find(key) + strlen(key))); };
            out.push_back(num("\"src_dev\":") + "/" + num("\"src_chn\":") + ">" + num("\"dst_chn\":"));
        }
        return out;
    }

    // The binds initHiVENC made go, as the system exit of the next bring-up takes them.
    static void unbindAll() {
        for (const auto &[grp, chn] : {std::pair{0, 6}, {2, 7}, {0, 0}, {2, 1}, {0, 4}, {2, 5}, {1, 2}}) {
            const MPP_CHN_S src{HI_ID_VPSS, grp, 0}, dst{HI_ID_VENC, 0, chn};
            HI_MPI_SYS_UnBind(&src, &dst);
        }
    }

    static uint64_t fetched(int chn) {
        uint64_t n = 0;
        for (const std::string &l : platformCalls({"ReleaseStream"}))
            if (l == "ReleaseStream(" + std::to_string(chn) + ")") ++n;
        return n;
    }

    int freeAtStart[3] = {};
    bool threadRunning = false;
    zeltest::ScaledSettings settings{tk820Settings, 4};
};

}  // namespace venctest
