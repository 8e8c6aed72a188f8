// The web preview without its thread: the grey mapping of line samples, a post while no preview
// thread runs, and the preview file writer, which replaces a picture whole and follows no link that
// another user could plant under "/tmp".
#include "share_memory/web_preview.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// previewGrey divides the 16-bit sample by 257 and drops the fraction, which maps 0..65535 exactly
// onto 0..255: 513 / 257 is 1.996 and gives 1, 32896 / 257 is exactly 128, and 256 gives 0.
TEST(WebPreview, LineSamplesMapToGreyByTruncation) {
    const std::pair<uint16_t, uint8_t> cases[] = {
        {65535, 255}, {65534, 254}, {257, 1}, {256, 0}, {514, 2}, {513, 1}, {0, 0}, {32896, 128}, {32895, 127},
    };
    // The sample is streamed into the failure message so the one shared assertion still names the
    // pair that broke.
    for (const auto &[sample, grey] : cases) EXPECT_EQ(previewGrey(sample), grey) << sample;
}

// With no preview thread running, a real message and a null one are both refused with -1, and the
// channel setter is refused too.
TEST(WebPreview, PostWithoutThePreviewThreadFailsAtOnce) {
    zeltest::SettingsCopy settings(vex2207Settings);
    MsgBoxImageMsgInfo msg{};
    msg.msg_type = IMAGE_PREVIEW_SAVE;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(postImageToPreview(&msg), -1);
    EXPECT_EQ(postImageToPreview(nullptr), -1);
    // The one-second bound shows the post returns at once instead of waiting for a thread that
    // will never take the message.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(setCameraPreviewChannel(1), -1);
}

// The writer is handed absolute names under "/tmp/video", yet the files land under root.path(), so
// video() and file(i) give the names as they lie on disk.
class PreviewFile : public ::testing::Test {
protected:
    void SetUp() override { root.makeDirs("/tmp"); }
    zeltest::ScopedRoot root;
    std::string video() { return root.path() + "/tmp/video"; }
    std::string file(int i) { return video() + "/indexPhoto" + std::to_string(i) + ".jpg"; }
};

TEST_F(PreviewFile, WritesTheBytesItIsGivenIntoAFolderItMakes) {
    // The explicit length keeps the zero byte in the middle, so a byte-for-byte match shows the
    // writer copies by the size it is given, not up to a zero.
    const std::string bytes("\xFF\xD8 picture \0 with a zero \xFF\xD9", 28);
    ASSERT_EQ(saveImageToFile(bytes.data(), "/tmp/video/indexPhoto0.jpg", static_cast<uint32_t>(bytes.size())), 0);
    EXPECT_EQ(zeltest::readFile(file(0)), bytes);
    struct stat st{};
    ASSERT_EQ(stat(video().c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits: 0755 for the folder the writer made, 0644
    // for the picture.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(file(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Nothing of the write is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(video()), fs::directory_iterator()), 1);
}

TEST_F(PreviewFile, ANewPictureReplacesTheOldOneWhole) {
    ASSERT_EQ(saveImageToFile("old picture", "/tmp/video/indexPhoto1.jpg", 11), 0);
    // A reader that opened the old picture keeps reading it whole while the new one arrives.
    std::ifstream reader(file(1), std::ios::binary);
    // The new picture is put in place under the name as a fresh file; truncating and rewriting the
    // old one would show the open reader "new" or a shortened picture instead of all 11 old bytes.
    ASSERT_EQ(saveImageToFile("new", "/tmp/video/indexPhoto1.jpg", 3), 0);
    std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, "old picture");
    EXPECT_EQ(zeltest::readFile(file(1)), "new");
}

// Links sit both at the final name and at the temporary name the writer builds from the thread id,
// so neither step of the write may follow one.
TEST_F(PreviewFile, APlantedLinkIsReplacedNotFollowed) {
    root.makeDirs("/tmp/video");
    const std::string target = root.path() + "/precious";
    zeltest::writeFile(target, "keep me");
    fs::create_symlink(target, file(0));
    fs::create_symlink(target, video() + "/.indexPhoto0.jpg." + std::to_string(gettid()) + ".tmp");
    ASSERT_EQ(saveImageToFile("picture", "/tmp/video/indexPhoto0.jpg", 7), 0);
    EXPECT_EQ(zeltest::readFile(target), "keep me");
    EXPECT_FALSE(fs::is_symlink(file(0)));
    EXPECT_EQ(zeltest::readFile(file(0)), "picture");
}

// Three folders are refused, each with -1 and nothing written: a link to another folder, a real
// folder owned by user id 65534, and our own folder with mode 0777.
TEST_F(PreviewFile, AFolderThatIsALinkOrNotOursIsRefused) {
    const std::string elsewhere = root.makeDirs("/elsewhere");
    root.makeDirs("/tmp");
    fs::create_symlink(elsewhere, video());
    zeltest::CaptureStdout out;
    EXPECT_EQ(saveImageToFile("picture", "/tmp/video/indexPhoto0.jpg", 7), -1);
    EXPECT_NE(out.text().find("Open the preview image file error /tmp/video/indexPhoto0.jpg!"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(elsewhere));

    fs::remove(video());
    root.makeDirs("/tmp/video");
    ASSERT_EQ(chown(video().c_str(), 65534, 65534), 0);
    EXPECT_EQ(saveImageToFile("picture", "/tmp/video/indexPhoto0.jpg", 7), -1);
    // Ownership is given back first, so only the 0777 mode is left to cause the last refusal.
    ASSERT_EQ(chown(video().c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chmod(video().c_str(), 0777), 0);
    EXPECT_EQ(saveImageToFile("picture", "/tmp/video/indexPhoto0.jpg", 7), -1);
    EXPECT_TRUE(fs::is_empty(video()));
}

}  // namespace
