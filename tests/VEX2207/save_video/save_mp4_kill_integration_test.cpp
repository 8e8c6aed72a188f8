#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "mp4_probe.h"
#include "recorder_feed.h"

using zeltest::NalUnit;

namespace {

constexpr int kGop = 10;  // a third of a second: every fragment is one group of pictures

// Fragments (a moof box and the mdat behind it) that lie whole in the file.
int completeFragments(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int complete = 0;
    bool afterMoof = false;
    for (uint64_t at = 0; at + 8 <= b.size();) {
        uint64_t size =
            uint64_t{b[at]} << 24 | uint64_t{b[at + 1]} << 16 | uint64_t{b[at + 2]} << 8 | b[at + 3];
        const std::string type(b.begin() + static_cast<long>(at) + 4, b.begin() + static_cast<long>(at) + 8);
        if (size < 8 || at + size > b.size()) break;
        if (type == "mdat" && afterMoof) complete++;
        afterMoof = type == "moof";
        at += size;
    }
    return complete;
}

// The recorder in a process of its own, fed without pause until it is killed. It tells the path of
// its file through the pipe once the file exists.
[[noreturn]] void recordUntilKilled(const zeltest::ScopedRoot &root, int pathOut,
                                    const std::vector<NalUnit> &gop) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!feed::startRecorder(root) || !feed::postAll(gop) || !feed::drain()) _exit(1);
    const std::string path = feed::file(feed::nextIndex()) + "\n";
    if (write(pathOut, path.data(), path.size()) != static_cast<ssize_t>(path.size())) _exit(1);
    for (;;)
        if (!feed::postAll(gop)) _exit(1);
}

}  // namespace

// A recorder killed in the middle of a file leaves a file that plays up to its last whole fragment.
TEST(RecorderKilled, FilePlaysUpToItsLastFragment) {
    zeltest::ScopedRoot root;
    const std::vector<NalUnit> gop = zeltest::encodeH264({.frames = kGop, .gop = kGop});
    ASSERT_FALSE(gop.empty());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        recordUntilKilled(root, fds[1], gop);
    }
    close(fds[1]);
    std::string path;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') path += c;
    close(fds[0]);
    const bool recording = !path.empty() && zeltest::waitFor([&] { return completeFragments(path) >= 5; });
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(recording) << "file: " << path;
    ASSERT_TRUE(WIFSIGNALED(status));

    const int whole = completeFragments(path) * kGop;
    zeltest::Mp4Probe p = zeltest::probeMp4(path);
    ASSERT_TRUE(p.ok) << p.errors;
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.width, 160);
    // Every picture of a whole fragment; of a fragment cut off, at most the pictures that made it.
    EXPECT_GE(p.packets, whole);
    EXPECT_LT(p.packets, whole + kGop);
    EXPECT_GE(p.frames, whole);
    for (size_t i = 0; i < p.keyPackets.size(); ++i) EXPECT_EQ(p.keyPackets[i], static_cast<int>(i) * kGop);
    EXPECT_EQ(p.keyPackets.size(), static_cast<size_t>((p.packets + kGop - 1) / kGop));
}
