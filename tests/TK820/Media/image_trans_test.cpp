// Image transmission, one pass at a time: picture folders laid out under a temporary root, the
// progress in a config.db read back with the sqlite3 tool, and a stand-in for the file push's
// pushing thread that takes every queued file off the channel, keeps its name, type and bytes and
// returns its block, counting as taken what the host confirms. The programs' clock runs 1000 times
// faster, so the 1 s and 2 s retries are short.
#include "Media/image_trans.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Database/config.h"
#include "ExtInterlPort/api_port.h"
#include "api_protocol/api_file_push.h"
#include "api_protocol/api_protocol.h"
#include "camera_root.h"
#include "database/sqlite_db.h"
#include "mode/tri_mode.h"
#include "production/production_server.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"
#include "util/zel_clock.h"

using namespace tk820;

namespace {

constexpr int kBands[5] = {450, 555, 660, 720, 840};

struct Received {
    std::string name;
    std::string serial;
    uint32_t type;
    std::string bytes;
};

// Bytes of a file that tell it from every other: its name, padded past the file push's 101-byte minimum.
std::string contentOf(const std::string &name, size_t size = 300) {
    std::string s;
    while (s.size() < size) s += name + "|";
    s.resize(size);
    return s;
}

std::string setName(int folder, int idx, int band) {
    char b[96];
    snprintf(b, sizeof b, "IMG_SET_%03d/TK820_%04d_%3dnm.tif", folder, idx, band);
    return b;
}
std::string refName(int folder, int idx, int band) {
    char b[96];
    snprintf(b, sizeof b, "IMG_REF_%03d/TK820_REF_%04d_%3dnm.jpg", folder, idx, band);
    return b;
}
std::string rgbName(bool ref, int folder, int idx) {
    char b[96];
    snprintf(b, sizeof b, "IMG_%s_%03d/TK820_%04d_RGB.jpg", ref ? "REF" : "SET", folder, idx);
    return b;
}
std::string greyName(int folder, int i, int band) {
    char b[96];
    snprintf(b, sizeof b, "IMG_SET_%03d/TK820_%04d_(greyboard)%3dnm.tif", folder, i, band);
    return b;
}
std::vector<std::string> groupNames(bool ref, int folder, int idx) {
    std::vector<std::string> out;
    for (int b : kBands) out.push_back(ref ? refName(folder, idx, b) : setName(folder, idx, b));
    out.push_back(rgbName(ref, folder, idx));
    return out;
}

class ImageTrans : public ::testing::Test {
protected:
    ImageTrans() : settings_(tk820Settings) {
        std::span<MempPoolDef> pools = settings_.editPools();
        for (MempPoolDef &p : pools) p.count = 0;
        pools[MEMP_1K].count = 16;
        pools[MEMP_1M].count = 2;
        pools[MEMP_API_IMAGE_POOL].count = 6;
        pools[MEMP_API_RGB_POLL].count = 2;
    }

    void SetUp() override {
        {
            zeltest::CaptureStdout quiet;
            ASSERT_EQ(memp_init(), 0);
        }
        zeltest::registerSettingsDbs(tk820Settings);
        root_.makeDirs("/opt/zel/config");
        root_.makeDirs("/mnt/udisk");
        zeltest::sqliteOutput(db(), "CREATE TABLE config(item TEXT, value TEXT);"
                                    "INSERT INTO config VALUES('TransSetNum','0'),('TransSetImageNum','1'),"
                                    "('TransRefNum','0'),('TransRefImageNum','1');");
        for (int i = 0; i < 5; ++i) config.cmosBand[i] = static_cast<uint16_t>(kBands[i]);
        config.linkPicTrans = 1;
        config.appType = CameraAppModeUser;
        config.picType = PARA_PIC_TIFF;
        memcpy(cameraProductInfo.productID, "TK820SIM0001", 12);
        triggerPause.store(0);
        resetImageTransmitState();
        api_ = openChannel();
        prod_ = openChannel();
        advanceApiHandle = api_;
        productApiHandle = prod_;
        zelSetTimeScale(1000);
        stop_ = false;
        pusher_ = std::thread([this] { push(); });
    }

    void TearDown() override {
        stop_ = true;
        pusher_.join();
        advanceApiHandle = nullptr;
        productApiHandle = nullptr;
        closeApiChannel(api_);
        closeApiChannel(prod_);
        zelSetTimeScale(1);
        triggerPause.store(0);
        for (int t : {MEMP_API_IMAGE_POOL, MEMP_API_RGB_POLL})
            EXPECT_EQ(memp_getFreeNum(t), static_cast<int>(settings_.settings().memp->pools[t].count)) << t;
        memp_release();
    }

    static ApiProtocolHandleinfo *openChannel() {
        ApiProtocolRegistHandleinfo reg{};
        reg.ApiStreamSendPort = [](uint8_t *, uint32_t len) { return static_cast<int>(len); };
        reg.cmdProtocolMax = 300;
        reg.streamRecvMax = 1024;
        reg.deviceType = 4;
        reg.openFlag = API_OPEN_FILE_PUSH;
        reg.timeOutTick = 1000;
        reg.fileBlockTick = 500;
        reg.fileTransferFlag = 1;
        reg.fileTransferBlock = 307200;
        ApiProtocolHandleinfo *ch = openApiChannel(&reg);
        EXPECT_NE(ch, nullptr);
        return ch;
    }

    // The pushing thread's part: takes each queued file, as the host would receive it.
    void push() {
        while (!stop_) {
            bool took = false;
            if (hold_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            for (ApiProtocolHandleinfo *ch : {api_, prod_}) {
                if (ch == nullptr) continue;
                ApiFileTransferControlInfo *f = ch->fileObj;
                pthread_mutex_lock(&f->lock);
                // Current while it is pushed, as the file push has it.
                path_list *item = f->current = delPathListHead(f);
                if (item != nullptr) busy_ = true;  // before the queue is seen empty
                pthread_mutex_unlock(&f->lock);
                if (item == nullptr) continue;
                took = true;
                // A refused file is dropped by the file push without the host's confirmation.
                bool refused = false;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    refused = refuse_.erase(item->filePath) > 0;
                }
                Received r{item->filePath, std::string(item->deviceID, strnlen(item->deviceID, 12)), item->imgType,
                           std::string(static_cast<char *>(item->pool), item->size)};
                memp_free(item->imgType == rgbType ? MEMP_API_RGB_POLL : MEMP_API_IMAGE_POOL, item->pool);
                pthread_mutex_lock(&f->lock);
                if (!refused) ++f->filesTaken;
                f->current = nullptr;
                pthread_mutex_unlock(&f->lock);
                free(item);
                std::function<void(const Received &)> hook;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    if (!refused) (ch == api_ ? got_ : gotProd_).push_back(r);
                    hook = onFile_;
                }
                if (hook) hook(r);
                busy_ = false;
            }
            if (!took) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Files queued and not yet taken on a channel.
    int queued(ApiProtocolHandleinfo *ch = nullptr) {
        ApiFileTransferControlInfo *f = (ch != nullptr ? ch : api_)->fileObj;
        pthread_mutex_lock(&f->lock);
        int n = 0;
        for (path_list *p = f->path; p != nullptr; p = p->next) ++n;
        pthread_mutex_unlock(&f->lock);
        return n;
    }

    std::string db() const { return root_.path() + "/opt/zel/config/config.db"; }
    std::string media(const std::string &rel) const { return root_.path() + "/mnt/udisk/" + rel; }

    void file(const std::string &rel, size_t size = 300) {
        std::filesystem::create_directories(std::filesystem::path(media(rel)).parent_path());
        zeltest::writeFile(media(rel), contentOf(rel, size));
    }
    void folder(bool ref, int n) {
        char b[32];
        snprintf(b, sizeof b, "IMG_%s_%03d", ref ? "REF" : "SET", n);
        std::filesystem::create_directories(media(b));
    }
    void captures(bool ref, int f, int from, int to) {
        folder(false, f);
        folder(true, f);
        for (int i = from; i <= to; ++i)
            for (const std::string &n : groupNames(ref, f, i)) file(n);
    }
    void greys(int f, int count) {
        for (int i = 1; i <= count; ++i)
            for (int b : kBands) file(greyName(f, i, b));
    }

    // Progress rows (set or ref) through the sqlite3 tool.
    void setProgress(bool ref, const std::string &f, const std::string &n) {
        const std::string a = ref ? "TransRef" : "TransSet";
        zeltest::sqliteOutput(db(), "UPDATE config SET value='" + f + "' WHERE item='" + a + "Num';UPDATE config SET value='" +
                                        n + "' WHERE item='" + a + "ImageNum';");
    }
    std::string progress(bool ref = false) const {
        const std::string a = ref ? "TransRef" : "TransSet";
        std::string out = zeltest::sqliteOutput(db(), "SELECT value FROM config WHERE item='" + a +
                                                          "Num';SELECT value FROM config WHERE item='" + a + "ImageNum';",
                                                {"-noheader"});
        std::replace(out.begin(), out.end(), '\n', ',');
        if (!out.empty() && out.back() == ',') out.pop_back();
        return out;
    }

    // One pass; what it printed.
    std::string pass() {
        zeltest::CaptureStdout out;
        imageTransmitPass();
        // Grey-board shots are not waited for by the pass: let the host take what is queued.
        EXPECT_TRUE(zeltest::waitFor([&] { return queued(api_) == 0 && queued(prod_) == 0 && !busy_; }));
        return out.text();
    }

    // One pass on the stepped clock, in a thread of its own: whenever the pass sleeps, the clock moves
    // on 100 ms. What it printed.
    std::string steppedPass() {
        zeltest::SteppedClock stepped;
        zeltest::CaptureStdout out;
        std::atomic<bool> done{false};
        std::thread passThread([&] {
            imageTransmitPass();
            done = true;
        });
        while (!done) {
            if (zelClockSleepersWaiting() == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            zelClockStep(100000);
        }
        passThread.join();
        EXPECT_TRUE(zeltest::waitFor([&] { return queued(api_) == 0 && !busy_; }));
        return out.text();
    }

    std::vector<Received> received(bool production = false) {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<Received> out = production ? gotProd_ : got_;
        (production ? gotProd_ : got_).clear();
        return out;
    }
    std::vector<std::string> names(const std::vector<Received> &r) {
        std::vector<std::string> out;
        for (const Received &x : r) out.push_back(x.name);
        return out;
    }
    std::vector<std::string> groups(bool ref, int f, std::initializer_list<int> idx) {
        std::vector<std::string> out;
        for (int i : idx)
            for (const std::string &n : groupNames(ref, f, i)) out.push_back(n);
        return out;
    }
    // Files the file push refuses, once each.
    void refuse(std::set<std::string> names) {
        std::lock_guard<std::mutex> g(lock_);
        refuse_ = std::move(names);
    }
    void onFile(std::function<void(const Received &)> hook) {
        std::lock_guard<std::mutex> g(lock_);
        onFile_ = std::move(hook);
    }

    zeltest::ScopedRoot root_;
    zeltest::SettingsCopy settings_;
    ApiProtocolHandleinfo *api_ = nullptr;
    ApiProtocolHandleinfo *prod_ = nullptr;
    std::thread pusher_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hold_{false};
    std::atomic<bool> busy_{false};  // the host is taking a file  // the host takes nothing while set
    std::mutex lock_;
    std::vector<Received> got_, gotProd_;
    std::function<void(const Received &)> onFile_;
    std::set<std::string> refuse_;
};

int count(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST_F(ImageTrans, SendsDueGroupsInOrderAndHoldsTheNewestBack) {
    for (int f = 0; f < 3; ++f) folder(false, f);
    captures(false, 3, 1, 10);
    setProgress(false, "3", "7");
    // Stored only once a group is with the host: with the host holding back, group 7 is queued whole
    // and still due.
    hold_ = true;
    std::vector<Received> r;
    {
        zeltest::CaptureStdout quiet;
        std::thread passThread([] { imageTransmitPass(); });
        EXPECT_TRUE(zeltest::waitFor([&] { return queued() == 6; }));
        EXPECT_EQ(progress(), "3,7");
        hold_ = false;
        passThread.join();
        r = received();
    }
    EXPECT_EQ(names(r), groups(false, 3, {7, 8, 9}));
    for (const Received &x : r) {
        SCOPED_TRACE(x.name);
        EXPECT_EQ(x.bytes, contentOf(x.name)) << "the host must get the file's own bytes";
        EXPECT_EQ(x.serial, "TK820SIM0001");
        EXPECT_EQ(x.type, x.name.ends_with("_RGB.jpg") ? 1u : 0u);
    }
    EXPECT_EQ(progress(), "3,10");
    pass();
    EXPECT_EQ(names(received()), groups(false, 3, {10}));
    EXPECT_EQ(progress(), "3,11");
    pass();
    EXPECT_TRUE(received().empty()) << "group 11 does not exist yet";
    EXPECT_EQ(progress(), "3,11");
}

TEST_F(ImageTrans, FolderStartingAt1001HasBase1000) {
    captures(false, 0, 1001, 1005);
    setProgress(false, "0", "3");
    pass();
    EXPECT_EQ(names(received()), groups(false, 0, {1003, 1004}));
    EXPECT_EQ(progress(), "0,5");
}

TEST_F(ImageTrans, ChangesFolderWhenProgressIsBeyondItsGroups) {
    captures(false, 0, 1, 5);
    captures(false, 1, 1, 3);
    greys(1, 1);
    setProgress(false, "0", "20");
    const std::string out = pass();
    EXPECT_NE(out.find("Transmit: IMG_SET_000 done (tag=20, groups=5), switch next (next has 3)"), std::string::npos)
        << out;
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(progress(), "1,1");
    // The grey flag was cleared: the new folder's grey-board shots go first, alone in their pass.
    pass();
    std::vector<std::string> grey;
    for (int b : kBands) grey.push_back(greyName(1, 1, b));
    EXPECT_EQ(names(received()), grey);
    pass();
    EXPECT_EQ(names(received()), groups(false, 1, {1, 2}));
}

TEST_F(ImageTrans, EmptyNextFolderIsWaitedFor) {
    captures(false, 0, 1, 5);
    folder(false, 1);
    setProgress(false, "0", "20");
    const std::string out = pass();
    EXPECT_NE(out.find("Transmit: tag=20 > groups=5 on IMG_SET_000, wait save (next empty)"), std::string::npos)
        << out;
    // The pass goes on: the progress moves to the newer folder, where the next captures go.
    EXPECT_EQ(progress(), "1,1");
    EXPECT_TRUE(received().empty());
}

TEST_F(ImageTrans, RefProgressMovesPastEmptyRefFolders) {
    config.picType = PARA_PIC_JPEG;
    captures(false, 0, 1, 3);  // the camera ran in the TIFF type here
    folder(true, 1);
    folder(false, 1);
    captures(true, 2, 1, 3);
    pass();
    EXPECT_EQ(progress(true), "1,1") << "IMG_REF_000 holds no groups";
    pass();
    EXPECT_EQ(progress(true), "2,1");
    const std::string out = pass();
    EXPECT_NE(out.find("latestRefImageNum = 2"), std::string::npos) << out;
    EXPECT_NE(out.find("transmit image name: /mnt/udisk/IMG_REF_002/TK820_REF_0001_450nm.jpg"), std::string::npos);
    EXPECT_EQ(names(received()), groups(true, 2, {1, 2}));
    EXPECT_EQ(progress(true), "2,3");
    EXPECT_EQ(progress(false), "0,1") << "the set progress is not the ref pass's";
}

TEST_F(ImageTrans, GreyBoardShotsGoBeforeTheFirstGroup) {
    captures(false, 0, 1, 3);
    greys(0, 2);
    pass();
    std::vector<std::string> grey;
    for (int i = 1; i <= 2; ++i)
        for (int b : kBands) grey.push_back(greyName(0, i, b));
    EXPECT_EQ(names(received()), grey);
    EXPECT_EQ(progress(), "0,1");
    pass();
    EXPECT_EQ(names(received()), groups(false, 0, {1, 2}));
    EXPECT_EQ(progress(), "0,3");
}

// A format clears the medium while a pass sends the grey-board shots: the reset it asks for outlasts
// that pass, so the shots found afterwards go out.
TEST_F(ImageTrans, GreyResetAskedDuringAPassIsKept) {
    captures(false, 0, 1, 2);
    greys(0, 1);
    std::vector<std::string> grey;
    for (int b : kBands) grey.push_back(greyName(0, 1, b));
    std::vector<void *> held;
    while (void *b = memp_malloc(MEMP_API_IMAGE_POOL)) held.push_back(b);
    {
        zeltest::CaptureStdout out;
        std::thread passThread([] { imageTransmitPass(); });
        EXPECT_TRUE(zeltest::waitFor([&] { return out.text().find("refPool malloc failed") != std::string::npos; }));
        resetImageTransmitState();
        for (void *b : held) memp_free(MEMP_API_IMAGE_POOL, b);
        passThread.join();
    }
    EXPECT_EQ(names(received()), grey);
    pass();
    EXPECT_EQ(names(received()), grey);
    pass();
    EXPECT_EQ(names(received()), groups(false, 0, {1}));
}

// A database without the progress rows: they are created with the values a format stores, not read
// as group 0, which never exists.
TEST_F(ImageTrans, MissingProgressRowsAreCreated) {
    zeltest::sqliteOutput(db(), "DELETE FROM config;");
    captures(false, 0, 1, 3);
    pass();
    EXPECT_EQ(names(received()), groups(false, 0, {1, 2}));
    pass();
    EXPECT_EQ(names(received()), groups(false, 0, {3}));
    EXPECT_EQ(zeltest::sqliteOutput(db(), "SELECT item || '=' || value FROM config ORDER BY rowid;", {"-noheader"}),
              "TransSetNum=0\nTransSetImageNum=4\nTransRefNum=0\nTransRefImageNum=1\n");
}

// A grey-board shot whose later bands are still being written waits for them: sent whole by a later
// pass, not its first band alone with the rest given up.
TEST_F(ImageTrans, GreyBoardShotBeingWrittenWaits) {
    captures(false, 0, 1, 2);
    file(greyName(0, 1, kBands[0]));
    file(greyName(0, 1, kBands[1]));
    pass();
    EXPECT_EQ(names(received()), groups(false, 0, {1}));
    EXPECT_EQ(getGreyImageNum("/mnt/udisk/IMG_SET_000/"), 0);
    for (int b : kBands) file(greyName(0, 1, b));
    pass();
    std::vector<std::string> grey;
    for (int b : kBands) grey.push_back(greyName(0, 1, b));
    EXPECT_EQ(names(received()), grey);
}

TEST_F(ImageTrans, AppTypeChoosesTheMediaConnection) {
    captures(false, 0, 1, 2);
    config.appType = CameraAppModeFactory;
    pass();
    EXPECT_EQ(names(received(true)), groups(false, 0, {1}));
    EXPECT_TRUE(received(false).empty());
    captures(false, 0, 3, 3);
    config.appType = CameraAppModeUser;
    pass();
    EXPECT_EQ(names(received(false)), groups(false, 0, {2}));
    EXPECT_TRUE(received(true).empty());
}

TEST_F(ImageTrans, FormatPauseEndsThePassWithoutProgress) {
    captures(false, 0, 1, 5);
    triggerPause.store(1);
    EXPECT_TRUE(pass().empty()) << "a paused trigger keeps the thread idle";
    char path[] = "/mnt/udisk/IMG_SET_000/TK820_0001_450nm.tif";
    {
        zeltest::CaptureStdout out;
        EXPECT_EQ(sendImageFile(path, 0), IMAGE_SEND_PAUSED);
        EXPECT_NE(out.text().find("format storage, pause transmit"), std::string::npos);
    }
    triggerPause.store(0);
    // A format begins as group 1 reaches the host, and the host takes nothing more: group 2 is cut short.
    onFile([this](const Received &r) {
        if (r.name != rgbName(false, 0, 1)) return;
        triggerPause.store(1);
        hold_ = true;
    });
    zeltest::CaptureStdout out;
    imageTransmitPass();
    EXPECT_NE(out.text().find("format storage, pause transmit"), std::string::npos);
    EXPECT_EQ(names(received()), groups(false, 0, {1}));
    EXPECT_EQ(progress(), "0,2") << "group 2 must be sent again after the format";
    hold_ = false;  // group 2's first file may be queued already
    EXPECT_TRUE(zeltest::waitFor([&] { return queued() == 0 && !busy_; }));
}

TEST_F(ImageTrans, ExhaustedPoolIsTriedAgainEverySecond) {
    captures(false, 0, 1, 2);
    std::vector<void *> held;
    while (void *b = memp_malloc(MEMP_API_IMAGE_POOL)) held.push_back(b);
    char path[] = "/mnt/udisk/IMG_SET_000/TK820_0001_450nm.tif";
    {
        zeltest::CaptureStdout out;
        const uint64_t t0 = zelClockMs();
        EXPECT_EQ(sendImageFile(path, 0), IMAGE_SEND_NO_BLOCK);
        EXPECT_GE(zelClockMs() - t0, 49u * 100) << "50 tries 100 ms apart";
        EXPECT_EQ(count(out.text(), "Multispectral image transmit refPool malloc failed"), 1);
    }
    zeltest::CaptureStdout out;
    std::thread passThread([] { imageTransmitPass(); });
    EXPECT_TRUE(zeltest::waitFor([&] { return count(out.text(), "refPool malloc failed") >= 2; }));
    for (void *b : held) memp_free(MEMP_API_IMAGE_POOL, b);
    passThread.join();
    EXPECT_EQ(names(received()), groups(false, 0, {1}));
    EXPECT_EQ(progress(), "0,2");
}

// A file still missing after the retries is lost once a later capture exists: the group goes without
// it, named in one line, and the transmission goes on. The newest group waits for its files instead.
TEST_F(ImageTrans, FileMissingAfterTheRetriesIsLeftOutOnceALaterCaptureExists) {
    captures(false, 0, 1, 4);
    std::filesystem::remove(media(setName(0, 2, 660)));
    std::string out = pass();
    EXPECT_EQ(count(out, "Transmit: open image error, /mnt/udisk/IMG_SET_000/TK820_0002_660nm.tif"), 15);
    EXPECT_EQ(count(out, "Transmit: group 0002 incomplete, sent without TK820_0002_660nm.tif\n"), 1) << out;
    std::vector<std::string> want = groups(false, 0, {1, 2, 3});
    want.erase(std::find(want.begin(), want.end(), setName(0, 2, 660)));
    EXPECT_EQ(names(received()), want);
    EXPECT_EQ(progress(), "0,4");

    // Group 4 is the newest: its missing file may still come.
    std::filesystem::remove(media(setName(0, 4, 720)));
    out = pass();
    EXPECT_NE(out.find("Transmit: image group 0004 not ready, keep tag and retry later"), std::string::npos) << out;
    EXPECT_EQ(names(received()), (std::vector<std::string>{setName(0, 4, 450), setName(0, 4, 555), setName(0, 4, 660)}));
    EXPECT_EQ(progress(), "0,4");
    // Capture 5 is saved without it: the rest of group 4 goes (what the host took stays taken), the
    // remaining files of a group once waited for are tried once each.
    captures(false, 0, 5, 5);
    std::filesystem::remove(media(setName(0, 4, 840)));
    out = pass();
    EXPECT_EQ(count(out, "Transmit: open image error, /mnt/udisk/IMG_SET_000/TK820_0004_840nm.tif"), 1) << out;
    EXPECT_NE(out.find("Transmit: group 0004 incomplete, sent without TK820_0004_720nm.tif TK820_0004_840nm.tif\n"),
              std::string::npos) << out;
    EXPECT_EQ(names(received()), (std::vector<std::string>{rgbName(false, 0, 4)}));
    EXPECT_EQ(progress(), "0,5");
}

// The newest group waits for a file that never comes: what the host took of it is not sent again at
// every pass, the rest goes once a later capture exists, and the file is sent by itself if it appears.
TEST_F(ImageTrans, NewestGroupWaitingForALostFileIsNotSentAgain) {
    captures(false, 0, 1, 3);
    setProgress(false, "0", "3");
    std::filesystem::remove(media(setName(0, 3, 720)));
    std::vector<std::string> sent;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string out = steppedPass();
        EXPECT_NE(out.find("Transmit: image group 0003 not ready, keep tag and retry later"), std::string::npos) << out;
        EXPECT_EQ(count(out, "open image error, /mnt/udisk/IMG_SET_000/TK820_0003_720nm.tif"), 15) << "waited for";
        for (const std::string &n : names(received())) sent.push_back(n);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{setName(0, 3, 450), setName(0, 3, 555), setName(0, 3, 660)}));
    EXPECT_EQ(progress(), "0,3");

    captures(false, 0, 4, 4);
    std::string out = steppedPass();
    EXPECT_NE(out.find("Transmit: group 0003 incomplete, sent without TK820_0003_720nm.tif\n"), std::string::npos) << out;
    EXPECT_EQ(names(received()), (std::vector<std::string>{setName(0, 3, 840), rgbName(false, 0, 3)}));
    EXPECT_EQ(progress(), "0,4");

    file(setName(0, 3, 720));
    out = steppedPass();
    EXPECT_NE(out.find("Transmit: /mnt/udisk/IMG_SET_000/TK820_0003_720nm.tif came late, sent"), std::string::npos) << out;
    std::vector<std::string> want{setName(0, 3, 720)};
    for (const std::string &n : groups(false, 0, {4})) want.push_back(n);
    EXPECT_EQ(names(received()), want);
    EXPECT_EQ(progress(), "0,5");
    steppedPass();
    EXPECT_TRUE(received().empty());
}

// A reflectance band the GPU is still making while the next capture's colour JPEG is written comes
// later than the 28 s its group waits for it: the group goes without it, and it follows by itself in
// the next pass, once.
TEST_F(ImageTrans, FileLaterThanTheWaitIsSentWhenItAppears) {
    config.picType = PARA_PIC_JPEG;
    captures(true, 0, 1, 2);
    std::filesystem::remove(media(refName(0, 2, 660)));
    file(rgbName(true, 0, 3));
    std::string out = steppedPass();
    EXPECT_NE(out.find("Transmit: group 0002 incomplete, sent without TK820_REF_0002_660nm.jpg\n"), std::string::npos)
        << out;
    std::vector<std::string> want = groups(true, 0, {1, 2});
    want.erase(std::find(want.begin(), want.end(), refName(0, 2, 660)));
    EXPECT_EQ(names(received()), want);
    EXPECT_EQ(progress(true), "0,3");

    file(refName(0, 2, 660));
    out = steppedPass();
    EXPECT_EQ(names(received()), (std::vector<std::string>{refName(0, 2, 660)})) << out;
    steppedPass();
    EXPECT_TRUE(received().empty()) << "sent once";
    for (int b : kBands) file(refName(0, 3, b));
    captures(true, 0, 4, 4);
    steppedPass();
    EXPECT_EQ(names(received()), groups(true, 0, {3}));
}

// An idle transmission says so once, not at every pass: the lines of a pass that has nothing to send
// come again only when what they say changes.
TEST_F(ImageTrans, IdleTransmissionSaysSoOnce) {
    config.picType = PARA_PIC_JPEG;
    captures(true, 0, 1, 1);
    pass();
    EXPECT_EQ(names(received()), groups(true, 0, {1}));
    std::string out = pass();
    EXPECT_EQ(count(out, "transmitTag[3] > lastestImageNum, not need transmit"), 1) << out;
    EXPECT_EQ(count(out, "TransRefImgNum:2"), 1) << out;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pass(), "") << i;
    captures(true, 0, 2, 2);
    out = pass();
    EXPECT_EQ(names(received()), groups(true, 0, {2}));
    EXPECT_EQ(count(out, "latestRefImageNum = 2"), 1) << out;
    out = pass() + pass();
    EXPECT_EQ(count(out, "not need transmit"), 1) << out;
}

// The later capture may be in the next folder: the last group of a folder goes without its first
// band's file, then the folder is done.
TEST_F(ImageTrans, GroupWithoutFirstBandIsSentWhenTheNextFolderHoldsGroups) {
    captures(false, 0, 1, 2);
    captures(false, 1, 1, 2);
    setProgress(false, "0", "2");
    std::filesystem::remove(media(setName(0, 2, 450)));
    std::string out = pass();
    EXPECT_NE(out.find("Transmit: group 0002 incomplete, sent without TK820_0002_450nm.tif\n"), std::string::npos) << out;
    std::vector<std::string> want = groups(false, 0, {2});
    want.erase(want.begin());
    EXPECT_EQ(names(received()), want);
    EXPECT_EQ(progress(), "0,3");
    out = pass();
    EXPECT_NE(out.find("Transmit: IMG_SET_000 done (tag=3, groups=2), switch next (next has 2)"), std::string::npos) << out;
    EXPECT_EQ(progress(), "1,1");
}

// Capture numbers run on across the folder pair and over lost captures: 1-3 raw, 4-6 reflectance after
// a switch of the picture type (the index live view does it), 7-9 raw again, 11 after a capture whose
// files were all lost. Every raw group goes out, the newest last.
TEST_F(ImageTrans, CaptureNumberGapsArePassedOver) {
    captures(false, 0, 1, 3);
    captures(true, 0, 4, 6);
    captures(false, 0, 7, 9);
    captures(false, 0, 11, 11);
    pass();
    EXPECT_EQ(names(received()), groups(false, 0, {1, 2, 3, 7, 8, 9}));
    EXPECT_EQ(progress(), "0,10");
    pass();
    EXPECT_EQ(names(received()), groups(false, 0, {11}));
    EXPECT_EQ(progress(), "0,12");
    pass();
    EXPECT_TRUE(received().empty());
}

// A file the file push refuses is not with the host: its group (or grey-board shot) goes again.
TEST_F(ImageTrans, RefusedFileIsSentAgain) {
    captures(false, 0, 1, 4);
    greys(0, 1);
    refuse({greyName(0, 1, 660)});
    pass();
    EXPECT_EQ(received().size(), 4u);
    pass();
    std::vector<std::string> grey;
    for (int b : kBands) grey.push_back(greyName(0, 1, b));
    EXPECT_EQ(names(received()), grey) << "the grey-board shots go again, whole";

    refuse({setName(0, 2, 555)});
    std::string out = pass();
    EXPECT_NE(out.find("Transmit: host did not take every file of group 0002, keep tag and retry later"),
              std::string::npos) << out;
    std::vector<std::string> want = groups(false, 0, {1, 2});
    want.erase(std::find(want.begin(), want.end(), setName(0, 2, 555)));
    EXPECT_EQ(names(received()), want);
    EXPECT_EQ(progress(), "0,2");
    pass();
    EXPECT_EQ(names(received()), groups(false, 0, {2, 3}));
    EXPECT_EQ(progress(), "0,4");
}

TEST_F(ImageTrans, BandFileOverItsBlockArrivesWhole) {
    captures(false, 0, 1, 3);
    // The longest band TIFF the still writer makes, 152 bytes over its 6,297,600-byte block.
    file(setName(0, 1, 660), 6297752);
    // Above the file push's 20 MiB or below its 101 bytes: left out, and the group goes on. Refused by
    // the file push, the small one would hold its group up for ever.
    file(setName(0, 2, 720), 20971521);
    file(setName(0, 2, 840), 100);
    zeltest::CaptureStdout out;
    imageTransmitPass();
    std::vector<Received> r = received();
    std::vector<std::string> want = groups(false, 0, {1, 2});
    want.erase(std::find(want.begin(), want.end(), setName(0, 2, 720)));
    want.erase(std::find(want.begin(), want.end(), setName(0, 2, 840)));
    ASSERT_EQ(names(r), want) << "every file but the one above 20 MiB and the one below 101 bytes";
    EXPECT_EQ(r[2].bytes, contentOf(r[2].name, 6297752));
    EXPECT_EQ(r[2].type, 1u) << "in an RGB block, which it goes back to";
    EXPECT_NE(out.text().find("TK820_0002_720nm.tif is 20971521 bytes"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("TK820_0002_840nm.tif is 100 bytes, below the 101"), std::string::npos) << out.text();
    EXPECT_EQ(progress(), "0,3");
}

TEST_F(ImageTrans, BaseSearchEndsAt5001) {
    // The folder's first capture is missing: no first-band file at 1, 1001, ..., 5001. The base is
    // then the lowest index there minus 1, so group 2 is capture 3.
    captures(false, 0, 2, 4);
    setProgress(false, "0", "2");
    pass();
    EXPECT_EQ(names(received()), groups(false, 0, {3})) << "base 1";
    config.picType = PARA_PIC_JPEG;
    captures(true, 0, 2, 4);
    setProgress(true, "0", "2");
    const std::string out = pass();
    EXPECT_EQ(count(out, "Find Index: open image error"), 6) << out;
    EXPECT_NE(out.find("TK820_REF_5001_450nm.jpg"), std::string::npos);
    EXPECT_EQ(names(received()), groups(true, 0, {3}));
}

// Both folders of a pair number on from one index: after raw captures 1-3, the reflectance captures
// of the same run are 4-6 in the ref folder, and all of them reach the host; the grey-board shots,
// numbered on their own, do not count as the folder's first capture.
TEST_F(ImageTrans, RefFolderStartingAfterRawCapturesIsSent) {
    captures(false, 0, 1, 3);
    config.picType = PARA_PIC_JPEG;
    captures(true, 0, 4, 6);
    setProgress(true, "0", "1");
    pass();
    EXPECT_EQ(names(received()), groups(true, 0, {4, 5}));
    EXPECT_EQ(progress(true), "0,3");
    pass();
    EXPECT_EQ(names(received()), groups(true, 0, {6}));
    EXPECT_EQ(progress(true), "0,4");
    // And the other way round: raw captures after reflectance ones.
    config.picType = PARA_PIC_TIFF;
    captures(true, 1, 1, 2);
    captures(false, 1, 3, 4);
    greys(1, 1);
    setProgress(false, "1", "1");
    pass();
    received();
    pass();
    pass();
    EXPECT_EQ(names(received()), groups(false, 1, {3, 4}));
    EXPECT_EQ(progress(), "1,3");
}

TEST_F(ImageTrans, UnreadableDatabaseEndsThePass) {
    captures(false, 0, 1, 3);
    zeltest::writeFile(db(), std::string(4096, 'x'));
    const std::string out = pass();
    EXPECT_NE(out.find("can't open database:"), std::string::npos) << out;
    EXPECT_TRUE(received().empty());
    std::filesystem::remove(db());
    pass();
    EXPECT_TRUE(received().empty()) << "a missing database is not created with guessed progress";
    EXPECT_FALSE(std::filesystem::exists(db()));
}

// Stored rows and medium entries the camera does not write itself, with what the pass makes of them.
struct BadRow {
    const char *what;
    const char *folderRow, *groupRow;
    std::vector<std::string> sent;  // file names, in order
    const char *after;              // the set progress after one pass
};

TEST_F(ImageTrans, BadProgressRows) {
    const BadRow rows[] = {
        {"negative folder: beyond every folder", "-1", "1", {}, "-1,1"},
        {"huge folder", "99999999999", "1", {}, "99999999999,1"},
        {"negative group: beyond the folder's groups", "0", "-5", {}, "1,1"},
        {"huge group", "0", "99999999999", {}, "1,1"},
        {"non-numeric folder reads 0", "abc", "2", groups(false, 0, {2}), "0,3"},
        {"non-numeric group reads 0: capture 0000 does not exist and is passed over", "0", "x", groups(false, 0, {1, 2}),
         "0,3"},
    };
    captures(false, 0, 1, 3);
    captures(false, 1, 1, 2);
    for (const BadRow &c : rows) {
        SCOPED_TRACE(c.what);
        setProgress(false, c.folderRow, c.groupRow);
        pass();
        EXPECT_EQ(names(received()), c.sent);
        EXPECT_EQ(progress(), c.after);
    }
}

TEST_F(ImageTrans, NamesThatOnlyLookLikeCaptures) {
    captures(false, 0, 1, 3);
    file("IMG_SET_000/TK820_abcd_450nm.tif");
    file("IMG_SET_000/TK820_0009_450nm.tif.part");
    // Not groups: group 3 is the newest and stays back.
    pass();
    EXPECT_EQ(names(received()), groups(false, 0, {1, 2}));
    EXPECT_EQ(progress(), "0,3");
    // Group 3's 555 nm file is a directory: it is waited for, as the newest group has nothing after it.
    std::filesystem::remove(media(setName(0, 3, 555)));
    std::filesystem::create_directories(media(setName(0, 3, 555)));
    const std::string out = pass();
    EXPECT_EQ(names(received()), (std::vector<std::string>{setName(0, 3, 450)}));
    EXPECT_NE(out.find("Transmit: image group 0003 not ready, keep tag and retry later"), std::string::npos);
    EXPECT_EQ(progress(), "0,3");
    // With it a file again, the next pass sends the rest of group 3, and nothing follows it.
    std::filesystem::remove_all(media(setName(0, 3, 555)));
    file(setName(0, 3, 555));
    pass();
    std::vector<std::string> rest = groups(false, 0, {3});
    rest.erase(rest.begin());
    EXPECT_EQ(names(received()), rest);
    pass();
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(progress(), "0,4");
}

TEST_F(ImageTrans, FilesVanishingDuringAPass) {
    captures(false, 0, 1, 4);
    captures(false, 1, 1, 2);
    // Group 3 disappears while group 2 is on its way: passed over, and the folder's groups go on.
    onFile([this](const Received &r) {
        if (r.name == setName(0, 2, 450))
            for (const std::string &n : groupNames(false, 0, 3)) std::filesystem::remove(media(n));
    });
    const std::string out = pass();
    EXPECT_EQ(names(received()), groups(false, 0, {1, 2}));
    EXPECT_NE(out.find("Transmit: group 0003 incomplete, sent without TK820_0003_450nm.tif"), std::string::npos) << out;
    EXPECT_EQ(progress(), "0,4");
    pass();
    EXPECT_EQ(names(received()), groups(false, 0, {4}));
    pass();
    EXPECT_EQ(progress(), "1,1");
}

TEST_F(ImageTrans, CountsAndTheirFailures) {
    captures(false, 0, 1, 3);
    greys(0, 2);
    file("IMG_SET_000/.TK820_0009_450nm.tif");
    EXPECT_EQ(getTifImageNum("/mnt/udisk/IMG_SET_000/"), 3);
    EXPECT_EQ(getGreyImageNum("/mnt/udisk/IMG_SET_000/"), 2);
    EXPECT_EQ(getRefImageNum("/mnt/udisk/IMG_SET_000/"), 0);
    EXPECT_EQ(countFilesContain("/mnt/udisk/IMG_SET_000/", "RGB", nullptr), 3);
    EXPECT_EQ(countFilesContain("/mnt/udisk/IMG_SET_009/", "RGB", nullptr), -1);
    EXPECT_EQ(countFilesContain(nullptr, "RGB", nullptr), -1);
    EXPECT_EQ(countFilesContain("/mnt/udisk/IMG_SET_000/", nullptr, nullptr), -1);
    EXPECT_EQ(getTifImageNum("/mnt/udisk/IMG_SET_009/"), -1);
    std::filesystem::remove_all(media(""));
    EXPECT_NE(pass().find("getImageFolderNum: opendir failed"), std::string::npos);
}

}  // namespace
