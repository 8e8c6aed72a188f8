// A recording cut by SIGKILL in the middle of a file: ffprobe still reads it up to its last fragment.
// The recorder runs in a child process, which the test kills once the records have been handled.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mp4_probe.h"
#include "recorder_feed.h"

namespace {

TEST(RecorderKilled, FileReadableUpToItsLastFragment) {
    zeltest::ScopedRoot root;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        const std::vector<feed::Frame> fs = feed::frames({.frames = 25, .gop = 10});
        const bool ok = feed::startRecorder(root) && feed::postAll(fs, VENC_MP4_RGB_STREAM) && feed::drain();
        const std::string path = feed::file("%s/TK820_VIDEO_RGB_%04d.mp4", 1) + "\n";
        if (ok) (void)!write(ready[1], path.data(), path.size());
        for (;;) pause();
    }
    close(ready[1]);
    std::string path;
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n') path += c;
    close(ready[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_FALSE(path.empty()) << "the recorder did not come up";
    // Fragments start at the IDR pictures 0, 10 and 20: the first two are complete.
    const zeltest::Mp4Probe p = zeltest::probeMp4(path);
    ASSERT_TRUE(p.ok) << p.errors;
    EXPECT_EQ(p.codec, "h264");
    EXPECT_GE(p.frames, 20);
    EXPECT_LE(p.frames, 25);
    EXPECT_EQ(std::vector<int>(p.keyPackets.begin(), p.keyPackets.begin() + 2), (std::vector<int>{0, 10}));
}

}  // namespace
