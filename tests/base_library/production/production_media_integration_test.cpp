// Files pushed through the production media server to the host-side receiver
// (tools/file_receiver/file_receiver.py, written independently of this code), which checks frame
// zero's CRC16 and the file's CRC32 and saves each file under its name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "production_fixture.h"

using namespace prodtest;

namespace {

struct Pushed {
    const char *name;
    uint32_t size;
    uint32_t imgType;
    uint32_t frames;
};

// Runs the receiver against the media port; its standard output (one JSON line per file) and exit code.
std::pair<std::string, int> receive(int port, const std::string &outDir, size_t files,
                                    const std::vector<std::string> &extra) {
    std::vector<std::string> argv{"/usr/bin/python3", zeltest::sourceDir() + "/tools/file_receiver/file_receiver.py",
                                  "--host", "127.0.0.1", "--port", std::to_string(port), "--out", outDir,
                                  "--files", std::to_string(files), "--timeout", "30"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const zeltest::ToolResult r = zeltest::runTool(argv, true);
    return {r.out, r.status};
}

// What a test does on the media port before the host-side receiver connects; it sees the server's
// printed lines.
using BeforeReceiver = std::function<void(int port, zeltest::CaptureStdout &printed)>;

// Pushes the files, receives them with the receiver's extra options, and checks each saved file and
// its report line (which must also hold every text of facts).
void pushAndReceive(const ZelProgramSettings &prog, const std::vector<Pushed> &files,
                    const std::vector<std::string> &extra, const std::vector<std::string> &facts = {},
                    const BeforeReceiver &before = {}) {
    zeltest::TempDir outDir;
    std::vector<pushtest::TestFile> made;
    std::pair<std::string, int> got;
    {
        zeltest::CaptureStdout quiet;
        ServerRun run(prog, {.appType = 1, .fileBlocks = static_cast<uint32_t>(files.size())});
        const int port = run.mediaPort();
        ASSERT_NE(port, 0);
        if (before) before(port, quiet);
        for (size_t i = 0; i < files.size(); ++i) {
            made.push_back(pushtest::makeFile(files[i].size, files[i].imgType, static_cast<uint32_t>(i + 11)));
            ASSERT_EQ(postFileToApiMedia(productApiHandle->fileObj, const_cast<char *>("SN0123456789"),
                                         const_cast<char *>(files[i].name), made.back().block, files[i].size,
                                         files[i].imgType),
                      0);
        }
        got = receive(port, outDir.path(), files.size(), extra);
        // The last file's block goes back once the camera has read the host's "done".
        zeltest::waitFor([&] {
            return memp_getFreeNum(run.settings().filePush->rgbPool) ==
                       static_cast<int>(run.settings().memp->pools[run.settings().filePush->rgbPool].count) &&
                   memp_getFreeNum(run.settings().filePush->imagePool) ==
                       static_cast<int>(run.settings().memp->pools[run.settings().filePush->imagePool].count);
        });
    }
    EXPECT_EQ(got.second, 0) << got.first;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].name);
        const std::string text = zeltest::readFile(outDir / files[i].name);
        const Bytes saved(text.begin(), text.end());
        EXPECT_EQ(saved.size(), made[i].bytes.size());
        EXPECT_TRUE(saved == made[i].bytes) << "the saved file differs from the one pushed";
        EXPECT_NE(got.first.find("\"frames\": " + std::to_string(files[i].frames) + ", \"name\": \"" + files[i].name),
                  std::string::npos)
            << got.first;
    }
    EXPECT_EQ(pushtest::countOf(got.first, "\"serial\": \"SN0123456789\""), static_cast<int>(files.size()));
    for (const std::string &f : facts) EXPECT_NE(got.first.find(f), std::string::npos) << got.first;
}

}  // namespace

TEST(ProductionMedia, FilesArriveWholeAtTheHost) {
    const std::vector<Pushed> files = {
        {"IMG_SET_001/CAM_0001_450nm.tif", 101, multispectralType, 2},
        {"IMG_SET_001/CAM_0001.jpg", 700001, rgbType, 4},
        {"IMG_SET_001/CAM_0002.jpg", 307200, rgbType, 2},
    };
    for (const ZelProgramSettings *prog : zeltest::bothPrograms()) {
        SCOPED_TRACE(prog->programName);
        pushAndReceive(*prog, files, {});
    }
}

// A host that first pulls past the end and asks for a restart after the first data frame still
// gets the file whole.
TEST(ProductionMedia, BogusPullAndRestartStillDeliverTheFile) {
    for (const ZelProgramSettings *prog : zeltest::bothPrograms()) {
        SCOPED_TRACE(prog->programName);
        pushAndReceive(*prog, {{"IMG_SET_002/CAM_0001.jpg", 614401, rgbType, 4}},
                       {"--bogus-pull", "7", "--restart-after", "1"},
                       {"\"bogus_pull\": 7", "\"restarts\": 1"});
    }
}

// A host that floods the media connection with replies while no file is pushed: the replies are
// dropped and logged, and the media thread sees that host go and serves the next one, which gets its
// file.
TEST(ProductionMedia, FloodOfRepliesLeavesTheMediaThreadServing) {
    for (const ZelProgramSettings *prog : zeltest::bothPrograms()) {
        SCOPED_TRACE(prog->programName);
        std::string printed;
        const BeforeReceiver flood = [&](int port, zeltest::CaptureStdout &out) {
            const int fd = connectTo(port);
            ASSERT_GE(fd, 0);
            Bytes replies;
            for (int i = 0; i < 20000; ++i) {
                const Bytes r = i % 2 ? pushtest::reply(0x54) : pushtest::pull(1);
                replies.insert(replies.end(), r.begin(), r.end());
            }
            sendAll(fd, replies);
            close(fd);
            EXPECT_TRUE(zeltest::waitFor([&] { return out.text().find("client lost") != std::string::npos; },
                                         std::chrono::seconds(20)))
                << "the media thread never saw the flooding host go";
            printed = out.text();
        };
        pushAndReceive(*prog, {{"IMG_SET_003/CAM_0001.jpg", 4096, rgbType, 2}}, {}, {}, flood);
        EXPECT_NE(printed.find("replies dropped, no file push is waiting for them"), std::string::npos);
    }
}
