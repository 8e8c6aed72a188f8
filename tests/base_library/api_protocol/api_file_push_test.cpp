// File push: the frames of a file on the wire, the host driving the transfer (answers, pulls,
// restarts, silence), the queue and sequence numbers, refusals, and the host's replies cut from the
// media connection.
#include "api_protocol/api_file_push.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>

#include "file_push_fixture.h"
#include "util/zel_console.h"

using namespace pushtest;

namespace {

// Fields of frame zero as readZero takes them from the wire: the serial from bytes 1 to 12, the
// sequence byte at 13, little-endian words from 14 to 33 for frame number, frame length, the
// file's CRC32, its size and the frame total, the name from 34, and whether the CRC16 stored at
// 184 matches the first 184 bytes.
struct Zero {
    std::string sn;
    uint8_t seq;
    uint32_t frame, frameLen, crc32, size, total;
    std::string name;
    bool crc16ok;
};

// Frame zero read at its wire offsets.
Zero readZero(const Bytes &f) {
    // A frame of the wrong size fails the check without stopping the test; readZero then returns a
    // value-initialized Zero, so every field check by the caller fails too instead of reading past
    // the frame.
    EXPECT_TRUE(isFrameZero(f)) << "size " << f.size();
    if (f.size() != 186) return {};
    Zero z;
    // strnlen bounds the 12-byte serial field, so a serial that fills the field with no terminator
    // is still read whole and nothing past byte 12 is taken.
    z.sn.assign(reinterpret_cast<const char *>(&f[1]), strnlen(reinterpret_cast<const char *>(&f[1]), 12));
    z.seq = f[13];
    z.frame = le32(f, 14);
    z.frameLen = le32(f, 18);
    z.crc32 = le32(f, 22);
    z.size = le32(f, 26);
    z.total = le32(f, 30);
    // The name field spans bytes 34 to 183; like the serial it may lack a terminator, so strnlen
    // caps it at 150.
    z.name.assign(reinterpret_cast<const char *>(&f[34]), strnlen(reinterpret_cast<const char *>(&f[34]), 150));
    // The CRC16 covers bytes 0 to 183 and sits little-endian in the last two bytes, 184 and 185.
    z.crc16ok = data_stream_crc16_calc(f.data(), 184) == le16(f, 184);
    return z;
}

// Pulls every data frame of the file in order and checks each against the file's bytes.
void pullAll(PushLink &link, const TestFile &file, uint32_t size, const Zero &z) {
    // off counts the file bytes already matched, so each frame's payload is compared with the next
    // slice of the file.
    uint32_t off = 0;
    // Frame zero is number 0, so data frames run from 1 to total minus 1: a 307201-byte file with
    // total 3 pulls frames 1 and 2.
    for (uint32_t n = 1; n < z.total; ++n) {
        link.say(pull(n, z.seq));
        Bytes f = nextFrame();
        ASSERT_GE(f.size(), 10u) << "frame " << n;
        // Each data frame carries at most 307200 bytes; for 307201 bytes frame 1 holds 307200 and
        // frame 2 the last 1, and the 10-byte header makes them 307210 and 11 bytes long.
        const uint32_t len = std::min<uint32_t>(307200, size - off);
        // ASSERT rather than EXPECT because std::equal below reads f.size() - 10 file bytes, and a
        // frame of the wrong length would compare past the expected slice.
        ASSERT_EQ(f.size(), 10 + len) << "frame " << n;
        EXPECT_EQ(f[0], 0xAB);
        EXPECT_EQ(f[1], z.seq);
        EXPECT_EQ(le32(f, 2), n);
        // The length word at offset 6 counts the whole frame, header included, not only the
        // payload.
        EXPECT_EQ(le32(f, 6), 10 + len);
        ASSERT_TRUE(std::equal(f.begin() + 10, f.end(), file.bytes.begin() + off)) << "frame " << n;
        off += len;
    }
    // After the last pull every byte of the file must have been matched exactly once.
    EXPECT_EQ(off, size);
}

struct SizeCase {
    uint32_t size;
    // The frame total the push should announce, frame zero included.
    uint32_t frameTotle;  // 0: refused
};

// Largest accepted file: TK820 20 MiB in a MEMP_API_RGB_POLL block; VEX2207 26492928 bytes in a
// MEMP_JPG_CACHE block.
const SizeCase kTk820Sizes[] = {{100, 0}, {101, 2}, {307200, 2}, {307201, 3}, {20971520, 70}};
// The totals follow from 307200-byte data frames plus frame zero: 26492928 bytes are 86 full
// frames and one of 73728 bytes, 87 data frames, total 88; 20971520 bytes are 68 full frames and
// one of 81920, total 70. 100 bytes are refused, while 101 already need a total of 2.
const SizeCase kVexSizes[] = {{100, 0}, {101, 2}, {307200, 2}, {307201, 3}, {26492928, 88}};

}  // namespace

// Each size through a whole transfer on one channel: frame zero's fields, the data frames, the
// block handed back after each file, and the frame blocks kept for the next file.
TEST(ApiFilePush, FilesOfEverySizeArriveWhole) {
    // The same sequence of transfers runs against each program's settings; tk picks the size table
    // and the frame block count.
    for (const ZelProgramSettings *prog : zeltest::bothPrograms()) {
        SCOPED_TRACE(prog->programName);
        const bool tk = prog == &tk820Settings;
        // TK820 pushes its largest file with its own 80 blocks of MEMP_1M; VEX2207 needs 89 of MEMP_1MB.
        PushLink link(*prog, {.frameBlocks = tk ? 80u : 89u, .fileBlocks = 1});
        const ZelProgramSettings &set = link.settings();
        // The block count is read back from the pool the settings name, so the later free-block
        // check compares against what the link really created.
        const int frameBlocks = static_cast<int>(set.memp->pools[set.filePush->framePool].count);
        const int filePool = link.settings().filePush->rgbPool;
        uint32_t mostFrames = 0;
        uint8_t seq = 1;
        uint32_t taken = 0;  // what the host confirmed: the refused file does not count
        // filesTaken is read under the file object's lock, since the transmit thread updates it
        // while the test polls.
        auto filesTaken = [&] {
            pthread_mutex_lock(&link.ch->fileObj->lock);
            const uint32_t n = link.ch->fileObj->filesTaken;
            pthread_mutex_unlock(&link.ch->fileObj->lock);
            return n;
        };
        for (const SizeCase &c : tk ? std::span<const SizeCase>(kTk820Sizes) : std::span<const SizeCase>(kVexSizes)) {
            SCOPED_TRACE(c.size);
            TestFile file = makeFile(c.size, rgbType, c.size);
            const std::string name = "IMG_SET_003/CAM_" + std::to_string(c.size) + ".tif";
            std::string out;
            {
                // For a refused file the capture stays open until the file block is back in its
                // pool, so the refusal line has been printed before cap.text() is read.
                zeltest::CaptureStdout cap;
                ASSERT_EQ(link.post(file, c.size, name.c_str()), 0);
                if (c.frameTotle == 0) {
                    zeltest::waitFor([&] { return memp_getFreeNum(filePool) == 1; });
                    out = cap.text();
                }
            }
            if (c.frameTotle == 0) {
                EXPECT_NE(out.find("@API media: file_size out: 100"), std::string::npos) << out;
                EXPECT_EQ(framesWaiting(), 0u) << "nothing is sent for a refused file";
                EXPECT_EQ(filesTaken(), taken);
                // The sequence advances even for a refused file, as the final check against
                // streamMasterSeq requires.
                ++seq;
                continue;
            }
            const Zero z = readZero(nextFrame());
            EXPECT_TRUE(z.crc16ok);
            EXPECT_EQ(z.sn, "SN0123456789");
            EXPECT_EQ(z.seq, seq);
            EXPECT_EQ(z.frame, 0u);
            EXPECT_EQ(z.frameLen, 186u);
            EXPECT_EQ(z.crc32, data_stream_crc32_calc(file.bytes.data(), c.size));
            EXPECT_EQ(z.size, c.size);
            EXPECT_EQ(z.total, c.frameTotle);
            EXPECT_EQ(z.name, name);
            // 0x54 answers frame zero and lets the pulls begin; 0x52 after the last pull closes
            // the file, after which its block returns and filesTaken rises.
            link.say(reply(0x54, z.seq));
            pullAll(link, file, c.size, z);
            link.say(reply(0x52, z.seq));
            EXPECT_TRUE(zeltest::waitFor([&] { return memp_getFreeNum(filePool) == 1; })) << "file block back";
            EXPECT_EQ(filesTaken(), ++taken);
            mostFrames = std::max(mostFrames, c.frameTotle);
            // One block stays for the list and one per frame of the longest file so far: with 80
            // TK820 blocks, after the 70-frame file 80 - 1 - 70 = 9 remain free.
            EXPECT_TRUE(zeltest::waitFor([&] { return link.freeFrameBlocks() == frameBlocks - 1 - static_cast<int>(mostFrames); }))
                << "the list and the frames of the longest file so far stay for the next file";
            ++seq;
        }
        // The sequence after the last case, refused files included, must equal what the channel
        // holds for its next file.
        EXPECT_EQ(link.ch->streamMasterSeq, seq);
    }
}

// Where the frame pool cannot hold a file the program accepts, the file is refused with the
// allocation lines before anything is sent, and every block goes back.
TEST(ApiFilePush, FileTheFramePoolCannotHoldIsRefused) {
    // Each case pairs a program and a frame pool size with a file size; line is the console text
    // expected for a refusal, null for the one accepted file.
    struct Case {
        const ZelProgramSettings *prog;
        uint32_t frameBlocks;
        uint32_t size;
        bool accepted;
        const char *line;
    };
    const Case cases[] = {
        // VEX2207's own 40 blocks of MEMP_1MB: the list and 39 frames, 38 of data.
        {&vex2207Settings, 40, 26492928, false, "@API media: streamBlock, memp_malloc(MEMP_1MB) error"},
        {&vex2207Settings, 40, 38 * 307200 + 1, false, "@API media: streamBlock, memp_malloc(MEMP_1MB) error"},
        {&vex2207Settings, 40, 38 * 307200, true, nullptr},
        {&tk820Settings, 3, 307201, false, "@API media: streamBlock, memp_malloc(MEMP_1M) error"},
        {&tk820Settings, 1, 101, false, "@API media: streamBlock, memp_malloc(MEMP_1M) error"},
        {&tk820Settings, 0, 101, false, "@API media: fileStreamBlockList memp_calloc failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.prog->programName) + " " + std::to_string(c.size));
        // Each case builds its own link, so blocks left by one case cannot hide a leak in the
        // next.
        PushLink link(*c.prog, {.frameBlocks = c.frameBlocks, .fileBlocks = 1});
        TestFile file = makeFile(c.size, rgbType, 7);
        std::string out;
        {
            zeltest::CaptureStdout cap;
            ASSERT_EQ(link.post(file, c.size, "big.raw"), 0);
            if (!c.accepted) {
                // Both waits run inside the capture: first for the refusal line, then for every
                // pool to be full again, so out holds all lines printed while the blocks went
                // back.
                zeltest::waitFor([&] { return cap.text().find("fileStreamBlockList == NULL") != std::string::npos; });
                zeltest::waitFor([&] { return allPoolsFull(link.settings()); });
                out = cap.text();
            }
        }
        if (c.accepted) {
            const Zero z = readZero(nextFrame());
            // 38 * 307200 bytes fill exactly 38 data frames; with frame zero that is 39 frames,
            // and with the list the 40 blocks of the pool.
            EXPECT_EQ(z.total, 39u);
            // The 0x52 reply closes the accepted file without pulling its frames.
            link.say(reply(0x52, z.seq));
            continue;
        }
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_NE(out.find("API media: fileStreamBlockList == NULL"), std::string::npos) << out;
        // The prepareAllFileStreamBlock line is only required where the pool has blocks; with
        // none, the list allocation itself is what fails.
        if (c.frameBlocks > 0) {
            EXPECT_NE(out.find("prepareAllFileStreamBlock false, memp free"), std::string::npos);
        }
        // The list, any frames and the file's own block all go back after a refusal.
        EXPECT_TRUE(allPoolsFull(link.settings()));
        EXPECT_EQ(framesWaiting(), 0u);
    }
}

// The file holds only 16 bytes, so what is judged is the size passed to post and the image type,
// not the block's contents.
TEST(ApiFilePush, FilesThatCannotBeReadAreRefused) {
    struct Case {
        const ZelProgramSettings *prog;
        uint32_t size;
        uint32_t imgType;
    };
    const Case cases[] = {
        {&tk820Settings, 20971521, rgbType},               // above the program's limit
        {&vex2207Settings, 26492929, rgbType},             // above the program's limit
        {&vex2207Settings, 0x179A000 + 1, multispectralType},  // within the limit, beyond its block
        {&tk820Settings, 0x601800 + 1, multispectralType},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.prog->programName) + " " + std::to_string(c.size));
        PushLink link(*c.prog, {.frameBlocks = 4, .fileBlocks = 1});
        TestFile file = makeFile(16, c.imgType, 1);
        std::string out;
        {
            zeltest::CaptureStdout cap;
            ASSERT_EQ(link.post(file, c.size, "x.tif", c.imgType), 0);
            // The refusal is printed by the transmit thread, so the test waits for that line and
            // for the pools before the capture closes.
            zeltest::waitFor([&] { return cap.text().find("file_size out") != std::string::npos; });
            zeltest::waitFor([&] { return allPoolsFull(link.settings()); });
            out = cap.text();
        }
        // The line quotes the posted size, e.g. "file_size out: 20971521".
        EXPECT_NE(out.find("@API media: file_size out: " + std::to_string(c.size)), std::string::npos) << out;
        EXPECT_EQ(framesWaiting(), 0u);
    }
}

// Refusals made by postFileToApiMedia itself with no transmit thread running: each returns -1 and
// the file's block must still go back to its pool.
TEST(ApiFilePush, PostingRefusedHandsTheBlockBack) {
    PushLink link(vex2207Settings, {.frameBlocks = 4, .fileBlocks = 1, .startThread = false});
    const std::string longName(100, 'n');  // filePath holds 99 characters and the terminator
    TestFile a = makeFile(200, rgbType, 1);
    EXPECT_EQ(link.post(a, 200, longName.c_str()), -1);
    TestFile b = makeFile(200, multispectralType, 2);
    // A null file object is refused.
    EXPECT_EQ(postFileToApiMedia(nullptr, nullptr, const_cast<char *>("a"), b.block, 200, multispectralType), -1);
    TestFile c = makeFile(200, rgbType, 3);
    // A null name is refused as well.
    EXPECT_EQ(postFileToApiMedia(link.ch->fileObj, nullptr, nullptr, c.block, 200, rgbType), -1);
    EXPECT_TRUE(allPoolsFull(link.settings()));
    // No refused post leaves a path stored on the file object.
    EXPECT_EQ(link.ch->fileObj->path, nullptr);
}

// The host's side of one file: frame zero offered until it answers, frames in the order it pulls
// them (frame zero included), a pull past the end ignored.
TEST(ApiFilePush, HostDrivesTheTransfer) {
    for (const ZelProgramSettings *prog : zeltest::bothPrograms()) {
        SCOPED_TRACE(prog->programName);
        // A short frame-zero interval lets the silent host see repeated copies of frame zero
        // quickly.
        PushLink link(*prog, {.zeroWaitUs = 20000});
        // 307205 bytes are one full data frame and one of 5 bytes, total 3; the second frame is 15
        // bytes with its header.
        TestFile file = makeFile(307205, rgbType, 9);
        std::string out;
        {
            zeltest::CaptureStdout cap;
            ASSERT_EQ(link.post(file, 307205, "a/b.jpg"), 0);
            // Silence: frame zero again and again at the frame-zero interval.
            for (int i = 0; i < 3; ++i) EXPECT_TRUE(isFrameZero(nextFrame())) << i;
            const Bytes zero = nextFrame();
            const Zero z = readZero(zero);
            EXPECT_EQ(z.total, 3u);
            link.say(reply(0x54, z.seq));
            // Copies sent before the answer was seen may still be on the way; none follows it.
            link.say(pull(5));
            link.say(pull(2));
            Bytes f = nextFrame();
            while (f == zero) f = nextFrame();
            EXPECT_EQ(f.size(), 15u);
            EXPECT_EQ(le32(f, 2), 2u) << "the pull past the end was ignored";
            // Pulling frame 0 is served like any other frame and gives the same frame zero bytes.
            link.say(pull(0));
            EXPECT_EQ(nextFrame(), zero);
            link.say(pull(1));
            f = nextFrame();
            EXPECT_EQ(le32(f, 2), 1u);
            // Frame 1 holds the file's first 307200 bytes.
            EXPECT_TRUE(std::equal(f.begin() + 10, f.end(), file.bytes.begin()));
            link.say(reply(0x52));
            zeltest::waitFor([&] { return cap.text().find("image transmit done") != std::string::npos; });
            out = cap.text();
        }
        EXPECT_NE(out.find("@@@link set 0x53: get frame error 5"), std::string::npos) << out;
        EXPECT_NE(out.find("@@@link: image transmit done, a/b.jpg"), std::string::npos) << out;
        EXPECT_EQ(out.find("wait zero ack"), std::string::npos) << "only every 10000th attempt says so";
        EXPECT_EQ(framesWaiting(), 0u);
    }
}

// A restart (the host's 0x51, or its silence for timeOutTick once it has answered) forgets the
// pulls and offers frame zero again.
TEST(ApiFilePush, RestartOffersFrameZeroAgain) {
    // silence picks whether the test stays quiet or sends 0x51 after the first pull; line is the
    // console text expected for that cause of restart.
    struct Case {
        bool silence;
        uint32_t timeOutTick;  // long where the host's 0x51 must come first
        const char *line;
    };
    const Case cases[] = {{false, 10000, "@@@link set 0x51. reset file transfer"},
                          {true, 200, "@@@file send wait ack timeout"}};
    for (const ZelProgramSettings *prog : zeltest::bothPrograms()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(prog->programName) + " " + c.line);
            // In the silent case 200 ticks without a reply restart the transfer; 10000 is long
            // enough that the restart comes from the host's 0x51.
            PushLink link(*prog, {.timeOutTick = c.timeOutTick});
            TestFile file = makeFile(1000, rgbType, 4);
            std::string out;
            {
                zeltest::CaptureStdout cap;
                ASSERT_EQ(link.post(file, 1000, "r.tif"), 0);
                const Bytes zero = nextFrame();
                ASSERT_TRUE(isFrameZero(zero));
                link.say(reply(0x54));
                link.say(pull(1));
                // A 1000-byte file fits one data frame of 1010 bytes, so the total is 2.
                EXPECT_EQ(nextFrame().size(), 1010u);
                if (!c.silence) link.say(reply(0x51));
                // Either way the next frame out is the same frame zero byte for byte, sequence
                // number included.
                EXPECT_EQ(nextFrame(), zero);
                // The new attempt serves pulls as the first did.
                link.say(reply(0x54));
                link.say(pull(1));
                EXPECT_EQ(nextFrame().size(), 1010u);
                link.say(reply(0x52));
                zeltest::waitFor([&] { return cap.text().find("image transmit done") != std::string::npos; });
                out = cap.text();
            }
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
            // The start line appears once for the first attempt and once for the restart.
            EXPECT_EQ(countOf(out, "startFiletransmit name r.tif. frameTotle 2. file_size 1000."), 2) << out;
        }
    }
}

// A pulled frame whose send fails is sent again after zeroBlockTick, up to 12 times in all; then
// the transfer starts over.
TEST(ApiFilePush, FailedSendsAreRetriedThenTheTransferRestarts) {
    struct Case {
        int failures;
        bool restarts;
    };
    // 11 failures still fit within the 12 sends allowed, so the frame arrives; at 12 every send
    // fails and the transfer starts over.
    for (const Case &c : {Case{11, false}, Case{12, true}}) {
        SCOPED_TRACE(c.failures);
        PushLink link(tk820Settings);
        TestFile file = makeFile(500, rgbType, 5);
        std::string out;
        {
            zeltest::CaptureStdout cap;
            ASSERT_EQ(link.post(file, 500, "f.tif"), 0);
            const Bytes zero = nextFrame();
            ASSERT_TRUE(isFrameZero(zero));
            // failDataSends is read by the sending side, so it is set under the stream's lock.
            stream().lock.lock();
            stream().failDataSends = c.failures;
            stream().lock.unlock();
            link.say(reply(0x54));
            link.say(pull(1));
            const Bytes f = nextFrame();
            if (c.restarts) {
                // The restart offers frame zero in place of the pulled frame.
                EXPECT_EQ(f, zero);
            } else {
                EXPECT_EQ(f.size(), 510u);
            }
            // 0x52 closes the file in both cases, restarted or not.
            link.say(reply(0x52));
            zeltest::waitFor([&] { return cap.text().find("image transmit done") != std::string::npos; });
            out = cap.text();
        }
        // Both cases print 11 retry lines: in the 12-failure case the last failure leads to the
        // restart instead of another such line.
        EXPECT_EQ(countOf(out, "@@@link set 0x53 send error. retSend -1"), 11);
        // failedSends counts every failed send, the twelfth included.
        EXPECT_EQ(stream().failedSends, c.failures);
    }
}

// Files leave the queue in the order they came; each push advances streamMasterSeq, and 255 is
// followed by 1.
TEST(ApiFilePush, QueueKeepsOrderAndSequenceSkipsZero) {
    // Three file blocks let all three files be held at once, and the thread is started only after
    // all are posted, so they wait in the queue together.
    PushLink link(vex2207Settings, {.fileBlocks = 3, .startThread = false});
    // Starting at 254 makes the third file cross the wrap: 254, 255, then 1 rather than 0.
    link.ch->streamMasterSeq = 254;
    TestFile files[3] = {makeFile(101, rgbType, 1), makeFile(102, rgbType, 2), makeFile(103, rgbType, 3)};
    {
        zeltest::CaptureStdout quiet;
        for (int i = 0; i < 3; ++i) ASSERT_EQ(link.post(files[i], 101 + i, ("f" + std::to_string(i)).c_str()), 0);
    }
    pthread_t t;
    // startThread is false, so the transmit thread is started here and stopped and joined at the
    // end.
    ASSERT_EQ(pthread_create(&t, nullptr, apiMediaFileTransmitThread, link.ch), 0);
    const uint8_t seqs[] = {254, 255, 1};
    for (int i = 0; i < 3; ++i) {
        const Zero z = readZero(nextFrame());
        EXPECT_EQ(z.name, "f" + std::to_string(i));
        EXPECT_EQ(z.seq, seqs[i]);
        EXPECT_EQ(z.size, 101u + i);
        link.say(reply(0x54));
        link.say(pull(1));
        const Bytes f = nextFrame();
        EXPECT_EQ(f[1], seqs[i]) << "data frames carry the file's sequence number";
        link.say(reply(0x52));
    }
    // After the file with sequence 1 the channel holds 2 for its next push.
    EXPECT_TRUE(zeltest::waitFor([&] { return link.ch->streamMasterSeq == 2; }));
    stopApiMediaFileTransmit(link.ch->fileObj);
    pthread_join(t, nullptr);
}

// The file-push object and hooks each program gives an opened channel, checked with no transmit
// thread running.
TEST(ApiFilePush, ChannelCarriesTheFilePushState) {
    for (const ZelProgramSettings *prog : zeltest::bothPrograms()) {
        SCOPED_TRACE(prog->programName);
        PushLink link(*prog, {.timeOutTick = 1234, .startThread = false});
        ApiFileTransferControlInfo *s = link.ch->fileObj;
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->obj, link.ch);
        // fileBlock matches the largest data frame payload seen in the transfers, 307200 bytes.
        EXPECT_EQ(s->fileBlock, 307200u);
        EXPECT_EQ(s->timeOutTick, 1234u);
        EXPECT_EQ(s->zeroBlockTick, 500u);
        EXPECT_EQ(s->flags, 1);
        EXPECT_EQ(s->status, apiFileTransferStatusReady);
        // Whether the box is ready follows the program's msgBox settings.
        EXPECT_EQ(checkMsgBoxReady(&s->fileSendThreadMsgBoxHandle), prog->msgBox->ok);
        EXPECT_EQ(s->waitNewFile, &apiFileSendWaitNewFile);
        EXPECT_EQ(s->startTransfer, &processFileList);
        EXPECT_EQ(s->TryfindFile, &getMsdkThreadMediaFile);
        EXPECT_EQ(link.ch->parseApiFileRecv, &parseApiFileRecv);
        EXPECT_EQ(link.ch->LoadApiFileFrameZero, &LoadApiFileFrameZero);
        EXPECT_EQ(link.ch->LoadApiFileFrame, &LoadApiFileFrame);
        EXPECT_EQ(getMsdkThreadMediaFile(s), 0);
    }
    // A data frame must fit one block of the frame pool.
    zeltest::ScopedRoot root;
    PushSettings set(tk820Settings, 1, 0, 1000);
    ApiProtocolRegistHandleinfo reg{};
    reg.cmdProtocolMax = 300;
    reg.streamRecvMax = 1024;
    reg.openFlag = API_OPEN_FILE_PUSH;
    // Both sizes are refused; with the 10-byte header the larger one makes a 1048577-byte frame.
    for (uint32_t block : {0u, 1048576u - 9u}) {
        reg.fileTransferBlock = block;
        // The quiet capture swallows what openApiChannel prints while refusing.
        zeltest::CaptureStdout quiet;
        EXPECT_EQ(openApiChannel(&reg), nullptr) << block;
    }
}

// The host's replies as the media connection delivers them: cut by their length, each valid one
// posted in the program's record, anything else reported and dropped.
TEST(ApiFilePush, RepliesAreCutByTheirLength) {
    // reads are the chunks the connection hands over in turn; posted lists the (cmd, frame)
    // records that must reach the box in order; errors counts the parse error lines expected.
    struct Case {
        const char *what;
        std::vector<Bytes> reads;
        std::vector<std::pair<uint32_t, uint32_t>> posted;  // (cmd, frame)
        int errors;
    };
    // The pull is split after its third byte, so the first read holds only part of a header and
    // must be kept until the rest arrives.
    Bytes split = pull(7);
    const std::vector<Case> cases = {
        {"one reply", {reply(0x52)}, {{0x52, 0}}, 0},
        {"two replies in one read", {concat(reply(0x54), pull(3))}, {{0x54, 0}, {0x53, 3}}, 0},
        {"a pull over two reads", {Bytes(split.begin(), split.begin() + 3), Bytes(split.begin() + 3, split.end())},
         {{0x53, 7}}, 0},
        {"noise before a reply", {concat(Bytes{1, 2, 3}, reply(0x51))}, {{0x51, 0}}, 1},
        {"unknown command", {reply(0x55)}, {}, 1},
        {"pull without its frame number", {reply(0x53)}, {}, 1},
        {"length of no reply", {Bytes{0xAB, 0, 16, 0, 0x52, 0, 0, 0}}, {}, 1},
    };
    for (const ZelProgramSettings *prog : zeltest::bothPrograms()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(prog->programName) + " " + c.what);
            PushLink link(*prog, {.frameBlocks = 0, .fileBlocks = 0, .startThread = false});
            // pushWaits lets replies into the box; without it they are dropped, as the next test
            // shows.
            link.pushWaits();
            std::string out;
            uint32_t held = 0;
            {
                zeltest::CaptureStdout cap;
                uint8_t buf[1024];
                for (const Bytes &r : c.reads) {
                    // The loop acts as a reader: new bytes go after what is held, apiFileRecvTake
                    // returns how many bytes it used, and the rest moves to the front for the next
                    // read.
                    memcpy(buf + held, r.data(), r.size());
                    held += static_cast<uint32_t>(r.size());
                    const uint32_t used = apiFileRecvTake(link.ch, buf, held);
                    held -= used;
                    memmove(buf, buf + used, held);
                }
                out = cap.text();
            }
            // Every case ends with nothing held: whole replies are taken and bad input is dropped
            // rather than kept.
            EXPECT_EQ(held, 0u);
            threadMsgBoxHandleInfo *box = &link.ch->fileObj->fileSendThreadMsgBoxHandle;
            for (const auto &[cmd, frame] : c.posted) {
                // linkRecord picks the record: type 24 with linkcmd and linkFrame, or type 20 with
                // the command in msgCmd and the frame in msgData.
                if (prog->filePush->linkRecord) {
                    MsgBoxLinkMsgInfo rec{};
                    ASSERT_EQ(fetchMsgByWait(box, &rec, sizeof rec, 0), static_cast<int>(sizeof rec));
                    EXPECT_EQ(rec.msg_type, 24u);
                    EXPECT_EQ(rec.linkcmd, cmd);
                    EXPECT_EQ(rec.linkFrame, frame);
                } else {
                    MsgBoxCmdMsgInfo rec{};
                    ASSERT_EQ(fetchMsgByWait(box, &rec, sizeof rec, 0), static_cast<int>(sizeof rec));
                    EXPECT_EQ(rec.msg_type, 20u);
                    EXPECT_EQ(rec.msgCmd, cmd);
                    EXPECT_EQ(rec.msgData, frame);
                    EXPECT_EQ(rec.argc[0], 0.0f);
                    EXPECT_EQ(rec.msgPackage, nullptr);
                }
            }
            uint8_t rest[64];
            // A zero-wait fetch returning 0 shows no extra record, e.g. none made from noise.
            EXPECT_EQ(fetchMsgByWait(box, rest, sizeof rest, 0), 0) << "nothing more was posted";
            // Noise before a reply counts as one error, not one per byte.
            EXPECT_EQ(countOf(out, "@@@[API Media]: parseApiFileRecv error"), c.errors) << out;
        }
    }
}

// Replies that no push waits for, or that no longer fit the file-send box, are dropped and counted in
// one line per read: the media thread that reads them never waits on the box.
TEST(ApiFilePush, RepliesNobodyWaitsForAreDropped) {
    for (const ZelProgramSettings *prog : zeltest::bothPrograms()) {
        SCOPED_TRACE(prog->programName);
        PushLink link(*prog, {.frameBlocks = 0, .fileBlocks = 0, .startThread = false});
        threadMsgBoxHandleInfo *box = &link.ch->fileObj->fileSendThreadMsgBoxHandle;
        std::string out;
        {
            zeltest::CaptureStdout cap;
            // Three replies arrive in one read while no push waits.
            link.say(concat(concat(reply(0x54), pull(1)), reply(0x52)));
            out = cap.text();
        }
        // A single line counts all three dropped replies.
        EXPECT_EQ(countOf(out, "@@@[API Media]: 3 replies dropped, no file push is waiting for them"), 1) << out;
        uint8_t rec[64];
        EXPECT_EQ(fetchMsgByWait(box, rec, sizeof rec, 0), 0) << "nothing posted while no file is pushed";

        link.pushWaits();
        int posted = 0;
        while (posted < 100000 && postApiFileRecv(link.ch->fileObj, API_FILE_PULL, 1) > 0) ++posted;
        EXPECT_GT(posted, 100) << "the box takes replies while a push waits";
        EXPECT_LT(posted, 100000) << "a full box refuses instead of blocking";
        int queued = 0;
        // The fetch size follows the program's record type, so each fetch takes exactly one
        // record.
        const int size = prog->filePush->linkRecord ? sizeof(MsgBoxLinkMsgInfo) : sizeof(MsgBoxCmdMsgInfo);
        while (fetchMsgByWait(box, rec, size, 0) == size) ++queued;
        EXPECT_EQ(queued, posted) << "every record in the box is whole";
    }
}

namespace {

// Lines the program writes through its console sink, gathered so TK820's reports can be checked;
// cleared before each case.
std::vector<std::string> consoleLines;
void consoleSink(const char *text) { consoleLines.emplace_back(text); }

}  // namespace

// A reply that is no reply says why: on standard output behind the line and function prefix in
// VEX2207, on the serial console in TK820.
TEST(ApiFilePush, ParserReportsBadRepliesWhereTheProgramLooks) {
    // result is the byte count parseApiFileRecv returns, 8 for a reply, 12 for a pull and 0 when
    // it rejects; cmd and frame are what it writes back.
    struct Case {
        Bytes in;
        uint16_t result;
        uint32_t cmd, frame;
        const char *line;  // nullptr: no line
    };
    // The last case is a 12-byte pull relabelled 0x52: all 12 bytes are taken, but frame stays 0,
    // as the pull case is the only one that fills it.
    const std::vector<Case> cases = {
        {reply(0x51), 8, 0x51, 0, nullptr},
        {reply(0x52), 8, 0x52, 0, nullptr},
        {reply(0x54), 8, 0x54, 0, nullptr},
        {pull(0x01020304), 12, 0x53, 0x01020304, nullptr},
        {Bytes{0xAB, 0, 8, 0, 0x52, 0, 0}, 0, 0, 0, "@@@[API Media]: received data lenth < Pkt_api_file_recv\n"},
        {Bytes{0xAA, 0, 8, 0, 0x52, 0, 0, 0}, 0, 0, 0,
         "@@@[API Media]: received data harder != 0xAB, received harder: 0xaa\n"},
        {concat(reply(0x52), reply(0x52)), 0, 0, 0,
         "@@@[API Media]: received data lenth error, recv_len: 16, frameLen: 8\n"},
        {reply(0x53), 0, 0, 0, nullptr},  // a pull needs its frame number
        {reply(0x50), 0, 0, 0, nullptr},
        {[] { Bytes b = pull(1); b[4] = 0x52; return b; }(), 12, 0x52, 0, nullptr},
    };
    for (const ZelProgramSettings *prog : zeltest::bothPrograms()) {
        zeltest::ScopedRoot root;
        zeltest::ScaledSettings use(*prog, 0);
        // The sink is installed per program, after its settings are in place, and removed again at
        // the end.
        setZelConsoleSink(consoleSink);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(prog->programName) + " " + (c.line ? c.line : std::to_string(c.result)));
            consoleLines.clear();
            Bytes in = c.in;
            uint32_t cmd = 0, frame = 0;
            uint16_t got;
            std::string out;
            {
                zeltest::CaptureStdout cap;
                // The channel is null; these cases depend only on the bytes given.
                got = parseApiFileRecv(nullptr, in.data(), static_cast<uint16_t>(in.size()), &cmd, &frame);
                out = cap.text();
            }
            EXPECT_EQ(got, c.result);
            EXPECT_EQ(cmd, c.cmd);
            EXPECT_EQ(frame, c.frame);
            if (c.line == nullptr) {
                EXPECT_EQ(out, "");
                EXPECT_TRUE(consoleLines.empty());
            } else if (prog == &tk820Settings) {
                EXPECT_EQ(out, "");
                ASSERT_EQ(consoleLines.size(), 1u);
                EXPECT_EQ(consoleLines[0], c.line);
            } else {
                EXPECT_TRUE(consoleLines.empty());
                // rfind at position 0 tests that the output starts with the line prefix.
                EXPECT_EQ(out.rfind("[@LINE: ", 0), 0u) << out;
                EXPECT_NE(out.find(" >>> FUN: parseApiFileRecv] " + std::string(c.line)), std::string::npos) << out;
            }
        }
        // Removing the sink keeps later tests' console output out of consoleLines.
        setZelConsoleSink(nullptr);
    }
}
