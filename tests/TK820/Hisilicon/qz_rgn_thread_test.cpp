// The OSD thread on the simulated media platform, with the camera root's font: the regions it creates
// once the GPU is ready, what each order draws and attaches (read from the stand-in's journal and its
// copies of the bitmaps), and a set-up that fails without blocking those who post orders.
#include "Hisilicon/qz_rgn.h"

#include <sys/ioctl.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <SDL_ttf.h>

#include "../../platform/hisi/output_fixture.h"
#include "Database/config.h"
#include "camera_root.h"
#include "gpu/gpu_runtime.h"
#include "util/zel_clock.h"

namespace {

using Calls = std::vector<std::string>;

// The OSD thread's region calls since the journal was cleared: "Create 0", "SetBitMap 3",
// "Attach 3>5", "Detach 0>4", with " refused" when the platform refused.
Calls rgnCalls() {
    Calls out;
    for (const std::string &l : zelhisi::journalLines()) {
        cJSON *j = cJSON_Parse(l.c_str());
        if (j == nullptr) continue;
        const cJSON *op = cJSON_GetObjectItemCaseSensitive(j, "op");
        const cJSON *thread = cJSON_GetObjectItemCaseSensitive(j, "thread");
        if (cJSON_IsString(op) && cJSON_IsString(thread) && std::string(thread->valuestring) == "RGNThread" &&
            std::string(op->valuestring).rfind("HI_MPI_RGN_", 0) == 0) {
            std::string s = std::string(op->valuestring).substr(11);
            if (s == "AttachToChn") s = "Attach";
            if (s == "DetachFromChn") s = "Detach";
            s += " " + std::to_string(cJSON_GetObjectItemCaseSensitive(j, "handle")->valueint);
            const cJSON *chn = cJSON_GetObjectItemCaseSensitive(j, "chn");
            if (cJSON_IsNumber(chn)) s += ">" + std::to_string(chn->valueint);
            const cJSON *rc = cJSON_GetObjectItemCaseSensitive(j, "result");
            if (cJSON_IsString(rc) && std::string(rc->valuestring) != "0x00000000") s += " refused";
            out.push_back(s);
        }
        cJSON_Delete(j);
    }
    return out;
}

// Waits until the thread has made exactly these calls; a step that makes others fails here.
void expectCalls(const Calls &want) {
    EXPECT_TRUE(hisitest::eventually([&] { return rgnCalls() == want; }));
    EXPECT_EQ(rgnCalls(), want);
}

// "Set h>c" for a show on channel c: the bitmap set, then the attach.
Calls show(int h, std::initializer_list<int> chns, bool attached) {
    Calls c;
    for (int ch : chns) {
        if (attached) c.push_back("Detach " + std::to_string(h) + ">" + std::to_string(ch));
        c.push_back("SetBitMap " + std::to_string(h));
        c.push_back("Attach " + std::to_string(h) + ">" + std::to_string(ch));
    }
    return c;
}

Calls hide(int h, std::initializer_list<int> chns) {
    Calls c;
    for (int ch : chns) c.push_back("Detach " + std::to_string(h) + ">" + std::to_string(ch));
    return c;
}

Calls operator+(Calls a, const Calls &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The stand-in's copy of a region's bitmap.
std::vector<uint16_t> dump(int handle) {
    const std::string r = zelhisi::control("rgn-dump " + std::to_string(handle));
    EXPECT_EQ(r.rfind("ok ", 0), 0u) << r;
    if (r.rfind("ok ", 0) != 0) return {};
    const std::string bytes = zeltest::readFile(r.substr(3));
    std::vector<uint16_t> px(bytes.size() / 2);
    memcpy(px.data(), bytes.data(), px.size() * 2);
    return px;
}

std::vector<uint16_t> argb1555(const std::vector<gpuColor> &pic) {
    std::vector<uint16_t> out;
    for (const gpuColor &p : pic)
        out.push_back(static_cast<uint16_t>((p.X & 1) << 15 | (p.R >> 3) << 10 | (p.G >> 3) << 5 | (p.B >> 3)));
    return out;
}

std::vector<gpuColor> picture(uint32_t w, uint32_t h, int seed) {
    std::vector<gpuColor> pic(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < pic.size(); ++i)
        pic[i] = {static_cast<uint8_t>(i * 7 + seed), static_cast<uint8_t>(i >> 3), static_cast<uint8_t>(seed * 31),
                  static_cast<uint8_t>((i + seed) % 3 == 0)};
    return pic;
}

// A label as the region should hold it: the glyph pixels of the text rendered by SDL_ttf at 23
// points, opaque white, everything else clear.
std::vector<uint16_t> label(TTF_Font *f, const char *text, uint32_t w, uint32_t h) {
    std::vector<uint16_t> out(static_cast<size_t>(w) * h, 0);
    SDL_Surface *s = TTF_RenderUTF8_Solid(f, text, SDL_Color{255, 255, 255, 0});
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return out;
    EXPECT_LE(static_cast<uint32_t>(s->w), w) << text;
    EXPECT_LE(static_cast<uint32_t>(s->h), h) << text;
    for (int y = 0; y < s->h && static_cast<uint32_t>(y) < h; ++y)
        for (int x = 0; x < s->w && static_cast<uint32_t>(x) < w; ++x)
            if (static_cast<const uint8_t *>(s->pixels)[y * s->pitch + x] != 0) out[static_cast<size_t>(y) * w + x] = 0xFFFF;
    SDL_FreeSurface(s);
    return out;
}

class RgnThread : public hisitest::OutputMedia {
protected:
    void SetUp() override {
        ASSERT_TRUE(zeltest::copyBuiltCameraRoot(root.path(), "TK820"));
        OutputMedia::SetUp();
        for (int c : {4, 0, 5, 1}) ASSERT_EQ(createVenc(c, PT_H264, 640, 480, 30), 0);
        memset(&config, 0, sizeof config);
        const uint16_t bands[6] = {450, 555, 660, 720, 840, 0};
        memcpy(config.cmosBand, bands, sizeof bands);
        greyColorRaw = grey.data();
        gpuKernelObj.gpuColorRaw = bar.data();
        gpuKernelCurrentObj = &algo;
    }
    void TearDown() override {
        greyColorRaw = nullptr;
        gpuKernelObj.gpuColorRaw = nullptr;
        gpuKernelCurrentObj = nullptr;
        OutputMedia::TearDown();
    }

    std::vector<gpuColor> grey = picture(300, 300, 1);
    std::vector<gpuColor> bar = picture(20, 600, 2);
    gpuKernelAlgoInfo algo{&gpuKernelObj, 1, "NDRE", nullptr, nullptr, nullptr};
};

TEST_F(RgnThread, OrdersDrawAndShowTheLabelsScaleAndMarker) {
    // The labels rendered here before the thread uses the font library.
    ASSERT_EQ(TTF_Init(), 0);
    TTF_Font *f = TTF_OpenFont((root.path() + "/opt/zel/app/simhei.ttf").c_str(), 23);
    ASSERT_NE(f, nullptr);
    std::map<std::string, std::vector<uint16_t>> want;
    for (const char *t : {"CORVANE.", "OSTREL.", "NDRE", "450nm", "660nm", "840nm"}) want[t] = label(f, t, 220, 30);
    const std::vector<uint16_t> rgb = label(f, "RGB", 340, 44);
    TTF_CloseFont(f);

    // Nothing before the GPU is ready, then the four regions and "RGB" on the colour view.
    zelSetTimeScale(20);
    zeltest::CaptureStdout out;
    ASSERT_EQ(startRGNThread(), 0);
    ASSERT_TRUE(hisitest::eventually([] { return checkMsgBoxReady(&threadOSDMsgBoxHandle) >= 0; }));
    EXPECT_EQ(rgnCalls(), Calls{});
    cfgSet(config.gpuReady, uint8_t{1});
    expectCalls(Calls{"Create 0", "Create 4", "Create 3", "Create 1"} + show(0, {4, 0}, false));
    zelSetTimeScale(1);
    EXPECT_NE(out.text().find("@new thread startup RGNThread pid:"), std::string::npos);
    EXPECT_EQ(dump(0), rgb);
    const std::string q = zelhisi::control("query rgn");
    for (const char *r : {"\"0\":{\"width\":340,\"height\":44", "\"4\":{\"width\":300,\"height\":300",
                          "\"3\":{\"width\":220,\"height\":30", "\"1\":{\"width\":20,\"height\":600"})
        EXPECT_NE(q.find(r), std::string::npos) << r << " in " << q;
    EXPECT_EQ(q.find("\"2\":{"), std::string::npos) << q;
    EXPECT_NE(q.find("{\"handle\":0,\"mod\":8,\"dev\":0,\"chn\":4,\"x\":10,\"y\":20,\"fg\":128,\"bg\":0,\"show\":true}"),
              std::string::npos)
        << q;

    struct Step {
        const char *name;
        std::function<void()> order;
        Calls calls;
        const char *text;  // region 3's label after the step, if it is shown
        bool scale;        // region 1 holds the algorithm's colour scale
    };
    const Step steps[] = {
        {"reflectance, vendor 0", [] { RgnSync(0); }, show(3, {5, 1}, false), "CORVANE.", false},
        {"reflectance, vendor 1", [] { cfgSet(config.vendorInfo, uint8_t{1}); RgnSync(0); }, show(3, {5, 1}, true),
         "OSTREL.", false},
        {"index", [] { RgnSync(2); }, show(3, {5, 1}, true) + show(1, {5, 1}, false), "NDRE", true},
        {"band 1", [] { RgnSync(7); }, show(3, {5, 1}, true) + hide(1, {5, 1}), "450nm", false},
        {"band 3", [] { RgnSync(9); }, show(3, {5, 1}, true), "660nm", false},
        {"band 5", [] { RgnSync(11); }, show(3, {5, 1}, true), "840nm", false},
        {"past the bands", [] { RgnSync(12); }, show(3, {5, 1}, true), "OSTREL.", false},
        {"unknown order", [] {
             MsgBoxOSDMsgInfo m{OSD_EVT, 9, 1};
             postMsgBox(&threadOSDMsgBoxHandle, &m, sizeof m);
             RgnSync(2);
         },
         show(3, {5, 1}, true) + show(1, {5, 1}, false), "NDRE", true},
        // An index whose colour map did not load shows no scale, not the one before.
        {"index without a map", [] { gpuKernelObj.gpuColorRaw = nullptr; RgnSync(3); }, show(3, {5, 1}, true) + hide(1, {5, 1}),
         "NDRE", false},
        {"grey-board marker", [this] { gpuKernelObj.gpuColorRaw = bar.data(); RgnGreySync(1); }, show(4, {4, 0}, false),
         nullptr, false},
        // Hidden: drawn while hidden and not attached (the marker's hide shows the draw is done).
        {"OSD off, index, marker off", [] { RGNShow(0); RgnSync(2); RgnGreySync(0); },
         hide(0, {4, 0}) + hide(3, {5, 1}) + hide(4, {4, 0}), nullptr, false},
        {"OSD on", [] { RGNShow(1); },
         show(0, {4, 0}, false) + show(1, {5, 1}, false) + show(3, {5, 1}, false), "NDRE", true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        zelhisi::journalClear();
        s.order();
        expectCalls(s.calls);
        if (s.text != nullptr) {
            EXPECT_EQ(dump(3), want[s.text]);
        }
        if (s.scale) {
            EXPECT_EQ(dump(1), argb1555(bar));
        }
    }
    EXPECT_EQ(dump(4), argb1555(grey));
    EXPECT_EQ(osdOpenStatus, 1);

    // A pipeline restart: the encoder channels go and come back; the next show attaches again.
    for (int c : {4, 0, 5, 1}) HI_MPI_VENC_DestroyChn(c);
    initSys();
    for (int c : {4, 0, 5, 1}) ASSERT_EQ(createVenc(c, PT_H264, 640, 480, 30), 0);
    zelhisi::journalClear();
    RgnSync(9);
    expectCalls(show(3, {5, 1}, true) + hide(1, {5, 1}));
    EXPECT_NE(zelhisi::control("query rgn").find("{\"handle\":3,\"mod\":8,\"dev\":0,\"chn\":5,\"x\":10,\"y\":20"),
              std::string::npos);
    EXPECT_EQ(dump(3), want["660nm"]);
}

// In a child process each: one OSD thread per process, and this one never ends.
void failedSetUpKeepsReading(const std::string &fault) {
    zeltest::ScopedRoot root;
    const std::string font = root.makeDirs("/opt/zel/app") + "/simhei.ttf";
    if (fault == "not a font") std::ofstream(font) << "not a font\n";
    if (fault == "region refused") std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", font);
    zelhisi::reset();
    if (fault == "region refused") zelhisi::control("fail RGN_Create count 1");
    memset(&config, 0, sizeof config);
    config.gpuReady = 1;
    zeltest::CaptureStdout out;
    startRGNThread();
    const char *line = fault == "region refused" ? "region of chn 0 create fail. s32Ret=" : "Couldn't load font\n";
    if (!hisitest::eventually([&] { return out.text().find(line) != std::string::npos; })) {
        fprintf(stderr, "no \"%s\" in: %s\n", line, out.text().c_str());
        _exit(1);
    }
    // Nearly a box full of orders (a pipe holds 5461): the thread takes them all and does nothing.
    for (int n = 0; n < 5000; ++n) {
        if (n % 3 == 0) RgnSync(static_cast<unsigned>(n % 13));
        if (n % 3 == 1) RGNShow(n & 1);
        if (n % 3 == 2) RgnGreySync(1);
    }
    int left = -1;
    hisitest::eventually([&] {
        left = -1;
        ioctl(threadOSDMsgBoxHandle.pipefd[0], FIONREAD, &left);
        return left == 0;
    });
    Calls drawn;  // anything but the set-up's creations
    for (const std::string &c : rgnCalls())
        if (c.rfind("Create ", 0) != 0) drawn.push_back(c);
    if (left != 0 || !drawn.empty()) {
        fprintf(stderr, "%d bytes left in the box, %zu region calls\n", left, drawn.size());
        _exit(1);
    }
    _exit(0);
}

TEST(RgnThreadDeathTest, AFailedSetUpLeavesTheOsdAbsentAndTheBoxRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char *fault : {"no font", "not a font", "region refused"}) {
        SCOPED_TRACE(fault);
        EXPECT_EXIT(failedSetUpKeepsReading(fault), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
