// The drawn boards' codes read back by zbarimg, an independent reader, and by the library.
#include "AutoGreyBorad.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <string>

#include "board_image.h"
#include "test_support.h"

namespace {

// zbarimg's decoded text of an image file, without its closing line feed; "" when it read nothing.
std::string zbarimg(const std::string &file) {
    // The path is single-quoted for the shell, and stderr is thrown away so that only the decoded
    // text reaches the pipe.
    const std::string cmd = "zbarimg --quiet --raw '" + file + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    // Only one closing line feed is removed, so a frame yielding two symbols keeps an inner line
    // feed and fails the comparison.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

TEST(AutoGreyBoradAcceptance, ZbarimgReadsTheDrawnCodes) {
    // The test stops here rather than failing every case for want of the reader.
    ASSERT_EQ(system("command -v zbarimg >/dev/null"), 0) << "zbarimg (zbar-tools) is not installed";
    zeltest::TempDir dir;
    struct Case {
        int rows, cols;
        bool newBoard;
        double angle, module;
        const char *serial;
    };
    const Case cases[] = {
        {1536, 2048, false, 0, 11, "C2301005"},
        {1536, 2048, false, 137, 9.5, "C2301006"},
        {1536, 2048, true, -75, 10.5, "C2402017"},
        {2080, 4096, false, 250, 16, "C2301007"},
        {2080, 4096, true, 33, 12, "C2402018"},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serial);
        boardimg::BoardSpec board;
        // Type is 1 for a new board and 0 for an old one; every case carries the same ten values.
        board.text = calpanel::formatBoardCode({c.serial, c.newBoard ? 1 : 0, {61, 60, 59, 58, 57, 56, 55, 54, 53, 52}});
        board.newBoard = c.newBoard;
        board.angleDeg = c.angle;
        board.module = c.module;
        board.centre = cv::Point2f(c.cols / 2.0f, c.rows / 2.0f);
        // Each case gets its own seed, 100 to 104.
        board.seed = 100 + i;
        boardimg::BoardFrame frame = boardimg::renderBoard(c.rows, c.cols, board);
        for (uint16_t v : frame.samples) ASSERT_EQ(v & 0xF, 0);  // 12-bit samples shifted up by four

        const std::string file = dir / ("board" + std::to_string(i++) + ".png");
        // zbarimg reads a file, so the frame is written out as an 8-bit image.
        ASSERT_TRUE(cv::imwrite(file, boardimg::gray8(frame)));
        EXPECT_EQ(zbarimg(file), board.text);

        char text[256];
        // The library reads the raw 16-bit frame, not the PNG, so both readers see the same board
        // by different paths.
        ASSERT_EQ(identificationQRCode(frame.raw(), text, sizeof text, c.rows, c.cols), 0);
        EXPECT_EQ(std::string(text), board.text);
    }
}
