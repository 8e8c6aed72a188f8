/*
 * Unit tests for the calibration-panel library: the finder-pattern geometry helpers, the
 * board-code text format, the QR readers idenCode and identificationQRCode, the finder check
 * IsQrPoint, the board locator identificationGreyBoard and the whole pipeline indentify_process.
 * Frames are drawn by boardimg::renderBoard, mostly from oldBoard, and handed over as raw 16-bit
 * samples. The global midIndex is state shared between calls: identificationGreyBoard binarises at
 * the value it holds and stores its level argument there for the next call, so tests set it before
 * each call that reads it. The library's printed lines are captured with CaptureStdout and
 * compared byte for byte.
 */
#include "AutoGreyBorad.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "board_image.h"
#include "test_support.h"

namespace {

// The multispectral program's frame size.
constexpr int kRows = 1536, kCols = 2048;
// Eighteen values, the default payload of every board these tests draw.
const std::vector<int> kReflect = {61, 61, 60, 59, 58, 57, 56, 56, 55, 55, 54, 54, 53, 53, 52, 52, 51, 51};

// Building the text with formatBoardCode keeps the drawn codes in whatever form parseBoardCode
// accepts.
std::string boardText(const std::string &serial, int type, const std::vector<int> &values = kReflect) {
    return calpanel::formatBoardCode({serial, type, values});
}

// The centre is set off from the frame's middle, at (1061, 747), so a result that only echoes the
// frame centre fails.
boardimg::BoardSpec oldBoard(double angle, double module = 11) {
    boardimg::BoardSpec s;
    s.text = boardText("C2301005", 0);
    s.angleDeg = angle;
    s.module = module;
    s.centre = cv::Point2f(kCols / 2.0f + 37, kRows / 2.0f - 21);
    return s;
}

// The length of the edge from vertex 0 to vertex 1, compared with the drawn board's side.
double sideOf(const DataContainer &d) {
    return std::hypot(d.vertices[0].x - d.vertices[1].x, d.vertices[0].y - d.vertices[1].y);
}

}  // namespace

TEST(AutoGreyBoradGeometry, FinderOrderAndRotation) {
    // c30 is about 173.2 and s30 is 100: right-top lies 200 along 30 degrees from (500, 500),
    // left-down 200 along 120 degrees.
    const double c30 = std::cos(CV_PI / 6) * 200, s30 = std::sin(CV_PI / 6) * 200;
    struct Case {
        const char *what;
        std::vector<cv::Point2f> centres;
        int leftTop;
        std::vector<int> other;  // right-top, left-down
        double angle;            // rotateAngle of the three in that order
    };
    const Case cases[] = {
        {"upright", {{0, 0}, {100, 0}, {0, 100}}, 0, {1, 2}, 0},
        {"upright, last two swapped", {{0, 0}, {0, 100}, {100, 0}}, 0, {2, 1}, 0},
        {"left-top listed second", {{100, 0}, {0, 0}, {0, 100}}, 1, {0, 2}, 0},
        {"turned 30 degrees", {{500, 500}, {float(500 + c30), float(500 + s30)}, {float(500 - s30), float(500 + c30)}},
         0, {1, 2}, 30},
        // Left-down above left-top: the slope angle less 180, below -180 before the caller's +360.
        {"turned about 174 degrees", {{0, 0}, {-100, 10}, {-10, -100}}, 0, {1, 2}, -185.7106},
        {"turned about -174 degrees", {{0, 0}, {-100, -10}, {10, -100}}, 0, {1, 2}, -174.2894},
        // Every dot product is 20000: none is below the bound, so index 0 is taken.
        {"equilateral", {{0, 0}, {200, 0}, {100, 173.2f}}, 0, {1, 2}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // leftTopPoint gives the index of the corner centre wherever it is listed.
        ASSERT_EQ(leftTopPoint(c.centres), c.leftTop);
        // The other two come back as right-top then left-down, the order rotateAngle takes;
        // swapping them in the input swaps the indices.
        const std::vector<int> other = otherTwoPoint(c.centres, c.leftTop);
        ASSERT_EQ(other, c.other);
        EXPECT_NEAR(rotateAngle(c.centres[c.leftTop], c.centres[other[0]], c.centres[other[1]]), c.angle, 1e-3);
    }
    // Fewer than three centres yield -1.
    EXPECT_EQ(leftTopPoint({{0, 0}, {1, 1}}), -1);
    // A left-top index past the end, or a single centre, yields an empty vector.
    EXPECT_TRUE(otherTwoPoint({{0, 0}, {100, 0}, {0, 100}}, 3).empty());
    EXPECT_TRUE(otherTwoPoint({{0, 0}}, 0).empty());
}

TEST(AutoGreyBoradCode, TextFormatRoundTripsAndRefusesOthers) {
    calpanel::BoardCode code;
    // Serial, type and comma-separated values are joined by semicolons; 0 and 100 are accepted,
    // while the refused list shows 101 and -1 are not.
    ASSERT_TRUE(calpanel::parseBoardCode("C2301005;1;61,60,0,100", code));
    EXPECT_EQ(code.serial, "C2301005");
    EXPECT_EQ(code.type, 1);
    EXPECT_EQ(code.values, (std::vector<int>{61, 60, 0, 100}));

    // One character short of kSerialMaxLen, the longest serial the sn field takes with its
    // terminator.
    const std::string longest = "C" + std::string(calpanel::kSerialMaxLen - 1, '7');
    const std::vector<int> fifty(calpanel::kValuesMax, 42);
    // A bare "C" and a serial with letters and hyphens after the C must both survive the round
    // trip.
    for (const calpanel::BoardCode &c : {calpanel::BoardCode{"C", 0, {5}}, calpanel::BoardCode{longest, 1, fifty},
                                         calpanel::BoardCode{"C-ab-9", 0, kReflect}}) {
        calpanel::BoardCode back;
        ASSERT_TRUE(calpanel::parseBoardCode(calpanel::formatBoardCode(c), back)) << calpanel::formatBoardCode(c);
        EXPECT_EQ(back.serial, c.serial);
        EXPECT_EQ(back.type, c.type);
        EXPECT_EQ(back.values, c.values);
    }

    // One value followed by fifty more, 51 in all.
    std::string fiftyOne = "C1;0;1";
    for (int i = 0; i < 50; ++i) fiftyOne += ",1";
    // Leading zeros, empty fields, a trailing comma or space, a type other than 0 or 1 and a
    // lower-case c are all refused.
    const std::string refused[] = {
        "",
        "http://example.com/board",
        "X2301005;0;61",                  // serial must start with C
        "c2301005;0;61",
        ";0;61",
        "C" + std::string(calpanel::kSerialMaxLen, '1') + ";0;61",  // one too long for sn
        "C23 01;0;61",
        "C2301005;2;61",
        "C2301005;;61",
        "C2301005;01;61",
        "C2301005;0;",
        "C2301005;0;61,",
        "C2301005;0;61,,60",
        "C2301005;0;101",
        "C2301005;0;-1",
        "C2301005;0;061",
        "C2301005;0;61,00",
        "C2301005;0;61;60",
        "C2301005;0;61 ",
        "C2301005;0",
        fiftyOne,
    };
    // The same code object is reused, so only the return value is checked.
    for (const std::string &t : refused) EXPECT_FALSE(calpanel::parseBoardCode(t, code)) << t;
}

TEST(AutoGreyBoradCode, RateCountsFullPixels) {
    cv::Mat half(4, 4, CV_8UC1, cv::Scalar(255));
    half.rowRange(0, 2).setTo(254);
    // Only pixels of exactly 255 count: 8 of 16 pixels stay at 255, giving 0.5.
    EXPECT_DOUBLE_EQ(Rate(half), 0.5);
    EXPECT_DOUBLE_EQ(Rate(cv::Mat(3, 5, CV_8UC1, cv::Scalar(255))), 1.0);
    EXPECT_DOUBLE_EQ(Rate(cv::Mat(3, 5, CV_8UC1, cv::Scalar(0))), 0.0);
    // An empty image gives 0 rather than dividing by zero.
    EXPECT_DOUBLE_EQ(Rate(cv::Mat()), 0.0);
}

TEST(AutoGreyBoradCode, IdenCodeAlwaysTerminatesWithinMaxLen) {
    boardimg::BoardSpec board = oldBoard(17);
    const boardimg::BoardFrame frame = boardimg::renderBoard(kRows, kCols, board);
    const cv::Mat img = boardimg::gray8(frame);
    const std::string &text = board.text;

    struct Case {
        int maxLen;
        size_t kept;
    };
    // At most maxLen - 1 bytes of text are kept and a terminator follows.
    const Case cases[] = {
        {static_cast<int>(text.size()) + 1, text.size()},  // just fits with its terminator
        {static_cast<int>(text.size()), text.size() - 1},   // the last byte gives way to the terminator
        {10, 9},
        {1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maxLen);
        // Eight spare bytes of '#' past maxLen show any write beyond the limit.
        std::vector<char> buf(c.maxLen + 8, '#');
        ASSERT_EQ(idenCode(img, buf.data(), c.maxLen), 0);
        EXPECT_EQ(std::string(buf.data()), text.substr(0, c.kept));
        // Everything after the terminator must still be '#'.
        for (size_t i = c.kept + 1; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << i;
    }

    // A sub-image is not continuous in memory; it must still be read as an image of its own.
    const cv::Rect around(cvRound(frame.codeCentre.x) - 400, cvRound(frame.codeCentre.y) - 400, 800, 800);
    char buf[256];
    ASSERT_EQ(idenCode(img(around), buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), text);
}

TEST(AutoGreyBoradCode, IdenCodeFailuresPrintTheirLine) {
    struct Case {
        const char *what;
        cv::Mat img;
        int maxLen;
        const char *printed;
    };
    const Case cases[] = {
        {"no pixels", cv::Mat(), 64, "read picture error!\n"},
        {"no symbol", cv::Mat(200, 300, CV_8UC1, cv::Scalar(128)), 64, "decode failed！\n"},
        {"no room for text", cv::Mat(200, 300, CV_8UC1, cv::Scalar(128)), 0, "text buffer error!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char buf[64] = "untouched";
        int rc;
        std::string out;
        {
            zeltest::CaptureStdout cap;
            rc = idenCode(c.img, buf, c.maxLen);
            out = cap.text();
        }
        EXPECT_EQ(rc, -1);
        // The full-width exclamation mark in "decode failed！" is part of the expected bytes.
        EXPECT_EQ(out, c.printed);
        // On each failure the caller's buffer is left as it was.
        EXPECT_STREQ(buf, "untouched");
    }
}

TEST(AutoGreyBoradCode, IdentificationQRCodeReadsTheFrame) {
    boardimg::BoardSpec board = oldBoard(200);
    boardimg::BoardFrame frame = boardimg::renderBoard(kRows, kCols, board);
    char text[256];
    std::string out;
    int rc;
    {
        zeltest::CaptureStdout cap;
        rc = identificationQRCode(frame.raw(), text, sizeof text, kRows, kCols);
        out = cap.text();
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::string(text), board.text);
    // A successful read prints the text after "QR code content:".
    EXPECT_EQ(out, "QR code content:" + board.text + "\n");

    // The programs hand over a byte pointer; it need not be aligned for 16-bit samples.
    std::vector<unsigned char> odd(frame.samples.size() * 2 + 1);
    memcpy(odd.data() + 1, frame.raw(), frame.samples.size() * 2);
    // Cleared so that the second read must write the text afresh.
    text[0] = '\0';
    {
        zeltest::CaptureStdout quiet;
        rc = identificationQRCode(odd.data() + 1, text, sizeof text, kRows, kCols);
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::string(text), board.text);

    // With no text the board is drawn without a code.
    board.text.clear();
    boardimg::BoardFrame blank = boardimg::renderBoard(kRows, kCols, board);
    {
        zeltest::CaptureStdout cap;
        rc = identificationQRCode(blank.raw(), text, sizeof text, kRows, kCols);
        out = cap.text();
    }
    EXPECT_EQ(rc, -1);
    // idenCode's line is printed first, then identificationQRCode's own.
    EXPECT_EQ(out, "decode failed！\nRecogniton QR failure, goto exit!\n");

    {
        zeltest::CaptureStdout cap;
        // A null frame is refused before any decoding, with a single line.
        rc = identificationQRCode(nullptr, text, sizeof text, kRows, kCols);
        out = cap.text();
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "raw data error!\n");
}

TEST(AutoGreyBoradBoard, IsQrPointTellsAFinderPatternFromOtherShapes) {
    // Ground at 200 and ink at 20, either side of the level set below.
    cv::Mat img(240, 320, CV_8UC1, cv::Scalar(200));
    auto box = [](int x, int y, int w, int h) {
        return std::vector<cv::Point>{{x, y}, {x + w - 1, y}, {x + w - 1, y + h - 1}, {x, y + h - 1}};
    };
    // A finder pattern of 8-pixel modules: dark 7x7 ring, light ring, dark 3x3 centre.
    cv::rectangle(img, cv::Rect(20, 20, 56, 56), cv::Scalar(20), cv::FILLED);
    cv::rectangle(img, cv::Rect(28, 28, 40, 40), cv::Scalar(200), cv::FILLED);
    cv::rectangle(img, cv::Rect(36, 36, 24, 24), cv::Scalar(20), cv::FILLED);
    cv::rectangle(img, cv::Rect(120, 20, 56, 56), cv::Scalar(20), cv::FILLED);  // solid
    cv::rectangle(img, cv::Rect(220, 20, 56, 56), cv::Scalar(20), cv::FILLED);  // ring without a centre
    cv::rectangle(img, cv::Rect(228, 28, 40, 40), cv::Scalar(200), cv::FILLED);
    cv::rectangle(img, cv::Rect(20, 120, 120, 30), cv::Scalar(20), cv::FILLED);  // far from square
    // A finder pattern cut by the image's corner; its contour reaches past the image.
    cv::rectangle(img, cv::Rect(292, 212, 56, 56), cv::Scalar(20), cv::FILLED);
    cv::rectangle(img, cv::Rect(300, 220, 40, 40), cv::Scalar(200), cv::FILLED);
    cv::rectangle(img, cv::Rect(308, 228, 24, 24), cv::Scalar(20), cv::FILLED);

    // The binarisation level IsQrPoint reads, between the ink and the ground.
    midIndex = 90.0;
    struct Case {
        const char *what;
        std::vector<cv::Point> contour;
        bool finder;
    };
    const Case cases[] = {
        {"finder pattern", box(20, 20, 56, 56), true},
        {"solid square", box(120, 20, 56, 56), false},
        {"ring without centre", box(220, 20, 56, 56), false},
        {"long bar", box(20, 120, 120, 30), false},
        {"pattern cut by the image edge", box(292, 212, 56, 56), false},
        {"contour wholly outside", box(400, 300, 56, 56), false},
        {"no contour", {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bool found;
        std::string out;
        {
            zeltest::CaptureStdout cap;
            found = IsQrPoint(c.contour, img);
            out = cap.text();
        }
        EXPECT_EQ(found, c.finder);
        // Only an accepted contour prints "corner success"; rejections print nothing.
        EXPECT_EQ(out, c.finder ? "corner success\n" : "");
    }
}

TEST(AutoGreyBoradBoard, BoardOutlineIsNoFinderPattern) {
    // The row of half-covered pixels along an upright board's edge, cut in with the patch, once
    // made the whole board pass as a finder pattern.
    for (double angle : {0.0, 90.0, -160.0, 3.0}) {
        SCOPED_TRACE(angle);
        boardimg::BoardSpec board = oldBoard(angle);
        board.centre = cv::Point2f(kCols / 2.0f, kRows / 2.0f);
        const boardimg::BoardFrame frame = boardimg::renderBoard(kRows, kCols, board);
        std::vector<cv::Point> outline;
        // The board's four drawn corners, rounded to whole pixels, as the contour under test.
        for (const cv::Point2f &p : frame.boardCorners) outline.emplace_back(cvRound(p.x), cvRound(p.y));
        midIndex = 90.0;
        zeltest::CaptureStdout quiet;
        EXPECT_FALSE(IsQrPoint(outline, boardimg::gray8(frame)));
    }
}

TEST(AutoGreyBoradBoard, LevelTakesEffectOnTheNextCall) {
    // A dim board: above 60 but below 90 on the 8-bit scale.
    boardimg::BoardSpec board = oldBoard(12);
    board.grey = 1285;
    boardimg::BoardFrame frame = boardimg::renderBoard(kRows, kCols, board);
    // A sentinel that shows whether a failing call wrote its outputs.
    const int kUnset = -7;
    int x = kUnset, y = kUnset;
    double angle = kUnset;

    midIndex = 90.0;
    // The 60 passed in is stored for the next call; this call still binarises at the 90 left in
    // midIndex, finds nothing and writes no output.
    EXPECT_EQ(identificationGreyBoard(frame.raw(), &x, &y, &angle, 60, true, kRows, kCols), -1);  // binarised at 90
    EXPECT_EQ(midIndex, 60.0);
    EXPECT_EQ(x, kUnset);
    EXPECT_EQ(y, kUnset);
    EXPECT_EQ(angle, kUnset);

    // This call binarises at the 60 stored by the last one and leaves 65 behind.
    ASSERT_EQ(identificationGreyBoard(frame.raw(), &x, &y, &angle, 65, true, kRows, kCols), 0);  // binarised at 60
    EXPECT_EQ(midIndex, 65.0);
    EXPECT_NEAR(x, frame.boardCentre.x, 3);
    EXPECT_NEAR(y, frame.boardCentre.y, 3);
    EXPECT_NEAR(angle, 12, 1);
    // The global greyRect is also set to the board found.
    EXPECT_NEAR(greyRect.center.x, frame.boardCentre.x, 3);

    // The very same call after one that left 90 behind sees no board.
    midIndex = 90.0;
    EXPECT_EQ(identificationGreyBoard(frame.raw(), &x, &y, &angle, 65, true, kRows, kCols), -1);
    // Put back so later tests, which share midIndex, start from the usual level.
    midIndex = 90.0;
}

TEST(AutoGreyBoradBoard, TooFewFindersLeaveTheOutputsAlone) {
    struct Case {
        const char *what;
        bool hideLeftDown;
        bool blank;
    };
    const Case cases[] = {
        {"left-down finder painted over", true, false},
        {"board without a code", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        boardimg::BoardSpec board = oldBoard(-40);
        // With the left-down finder hidden only two finder patterns remain.
        board.hideLeftDown = c.hideLeftDown;
        if (c.blank) board.text.clear();
        boardimg::BoardFrame frame = boardimg::renderBoard(kRows, kCols, board);
        int x = 11, y = 22;
        double angle = 33;
        midIndex = 90.0;
        // Fewer than three finder patterns give -1 and leave x, y and angle as the caller set
        // them.
        EXPECT_EQ(identificationGreyBoard(frame.raw(), &x, &y, &angle, 90, true, kRows, kCols), -1);
        EXPECT_EQ(x, 11);
        EXPECT_EQ(y, 22);
        EXPECT_EQ(angle, 33);
    }
}

TEST(AutoGreyBoradBoard, RotationPastHalfTurnIsBroughtBackIntoRange) {
    // Left-down finder above the left-top one and a negative slope: rotateAngle gives about -186,
    // the board routine reports it as about 174.
    boardimg::BoardSpec board = oldBoard(174.3);
    boardimg::BoardFrame frame = boardimg::renderBoard(kRows, kCols, board);
    int x = 0, y = 0;
    double angle = 0;
    midIndex = 90.0;
    std::string out;
    int rc;
    {
        zeltest::CaptureStdout cap;
        rc = identificationGreyBoard(frame.raw(), &x, &y, &angle, 90, true, kRows, kCols);
        out = cap.text();
    }
    ASSERT_EQ(rc, 0) << out;
    // Reported near 174.3, not as the -185.7 or so that rotateAngle gives for this layout.
    EXPECT_NEAR(angle, 174.3, 1);
    EXPECT_NE(out.find("****QR angle:174."), std::string::npos) << out;
    // The printed centre is the same integer written to x.
    EXPECT_NE(out.find("grey board center x:" + std::to_string(x) + "\n"), std::string::npos) << out;
}

TEST(AutoGreyBoradProcess, EachVariantGivesItsResult) {
    struct Case {
        const char *what;
        boardimg::BoardSpec board;
        int result;
    };
    // Each variant starts from an old board at -63 degrees and applies one change.
    auto variant = [](auto change) {
        boardimg::BoardSpec s = oldBoard(-63);
        change(s);
        return s;
    };
    const Case cases[] = {
        {"old board", variant([](auto &) {}), CALPANEL_OK},
        {"new board", variant([](auto &s) {
             s.newBoard = true;
             // The new board is wider, so its modules are drawn smaller.
             s.module = 10.5;
             s.text = boardText("C2402017", 1);
         }),
         CALPANEL_OK},
        {"board without a code", variant([](auto &s) { s.text.clear(); }), CALPANEL_NO_QRCODE},
        // Below the level the finder-pattern search binarises at, 90 of 255.
        {"dim board", variant([](auto &s) { s.grey = 1285; }), CALPANEL_OK},
        {"board too small around its code", variant([](auto &s) { s.boardScale = 1.25; }), CALPANEL_NO_BOARD},
        {"code that is no board's", variant([](auto &s) { s.text = "X2301005;0;61,60"; }), CALPANEL_BAD_QRCODE},
        {"serial without its letter", variant([](auto &s) { s.text = "2301005;0;61,60"; }), CALPANEL_BAD_QRCODE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        boardimg::BoardFrame frame = boardimg::renderBoard(kRows, kCols, c.board);
        std::vector<DataContainer> results(50);
        // Records past the first are filled with 0x5A to show any write beyond record 0.
        memset(&results[1], 0x5A, sizeof(DataContainer));
        int count = -1;
        std::string out;
        int rc;
        // indentify_process must give the same results whatever level midIndex holds.
        midIndex = 250.0;  // whatever an earlier identificationGreyBoard call left behind
        {
            zeltest::CaptureStdout cap;
            rc = indentify_process(frame.raw(), results.data(), kRows, kCols, &count);
            out = cap.text();
        }
        ASSERT_EQ(rc, c.result) << out;
        const DataContainer &d = results[0];
        EXPECT_EQ(d.err_code, c.result);
        // count is 1 only when a board was found, and 0 for every failure.
        EXPECT_EQ(count, c.result == CALPANEL_OK ? 1 : 0);
        EXPECT_EQ(reinterpret_cast<const unsigned char *>(&results[1])[0], 0x5A);  // only the first record
        // CALPANEL_NO_BOARD still carries the code's fields, as the code was read before the board
        // was sought.
        if (c.result == CALPANEL_OK || c.result == CALPANEL_NO_BOARD) {
            calpanel::BoardCode code;
            ASSERT_TRUE(calpanel::parseBoardCode(c.board.text, code));
            EXPECT_STREQ(d.sn, code.serial.c_str());
            EXPECT_EQ(d.sn_length, static_cast<int>(code.serial.size()));
            EXPECT_EQ(d.gray_type, code.type);
            ASSERT_EQ(d.values_count, static_cast<int>(code.values.size()));
            EXPECT_EQ(std::vector<int>(d.values, d.values + d.values_count), code.values);
        } else {
            // A missing or refused code leaves the serial empty and no values.
            EXPECT_STREQ(d.sn, "");
            EXPECT_EQ(d.values_count, 0);
        }
        if (c.result == CALPANEL_OK) {
            EXPECT_NEAR(d.grayboard_center.x, frame.boardCentre.x, 3);
            EXPECT_NEAR(d.grayboard_center.y, frame.boardCentre.y, 3);
            // normAngle takes the difference across the ±180 wrap.
            EXPECT_NEAR(boardimg::normAngle(d.rotate - frame.angleDeg), 0, 1);
            EXPECT_NEAR(sideOf(d), frame.boardSide, 3);
        }
    }
}

TEST(AutoGreyBoradProcess, DistantBoardIsReportedWithItsSmallSide) {
    // The library does not judge the distance: the multispectral caller refuses sides below 350.
    boardimg::BoardSpec board = oldBoard(25, 6.4);
    board.boardScale = 1.45;
    boardimg::BoardFrame frame = boardimg::renderBoard(kRows, kCols, board);
    // Guards that the scene really is below the caller's limit.
    ASSERT_LT(frame.boardSide, 350);
    DataContainer d[50];
    int count = 0;
    ASSERT_EQ(indentify_process(frame.raw(), d, kRows, kCols, &count), CALPANEL_OK);
    EXPECT_NEAR(sideOf(d[0]), frame.boardSide, 3);
    EXPECT_NEAR(d[0].grayboard_center.x, frame.boardCentre.x, 3);
}

TEST(AutoGreyBoradProcess, BoardsAtTheFrameEdgeAndBadArgumentsFailQuietly) {
    // Boards reaching past each side and corner of the frame: whatever is found, nothing is read
    // or measured outside it, and nothing is thrown.
    const cv::Point2f places[] = {{0, 0}, {kCols, 0}, {0, kRows}, {kCols, kRows}, {kCols / 2.0f, 30}, {2000, 700}};
    for (const cv::Point2f &p : places) {
        SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
        boardimg::BoardSpec board = oldBoard(35);
        board.centre = p;
        boardimg::BoardFrame frame = boardimg::renderBoard(kRows, kCols, board);
        DataContainer d[50];
        int count = 0;
        const int rc = indentify_process(frame.raw(), d, kRows, kCols, &count);
        // Only success or one of the library's failure codes may come back.
        EXPECT_TRUE(rc == CALPANEL_OK || (rc >= CALPANEL_NO_QRCODE && rc <= CALPANEL_BAD_QRCODE)) << rc;
        int x = 0, y = 0;
        double angle = 0;
        const int rb = identificationGreyBoard(frame.raw(), &x, &y, &angle, 90, true, kRows, kCols);
        EXPECT_TRUE(rb == 0 || rb == -1);
    }

    DataContainer d[50];
    // Preset to 5 to show that a null frame resets it to 0.
    int count = 5;
    EXPECT_EQ(indentify_process(nullptr, d, kRows, kCols, &count), CALPANEL_NO_QRCODE);
    EXPECT_EQ(count, 0);
    unsigned char tiny[16] = {};
    // A null results array, with a 2 by 4 frame.
    EXPECT_EQ(indentify_process(tiny, nullptr, 2, 4, &count), CALPANEL_NO_QRCODE);
    // Zero rows and a null count pointer.
    EXPECT_EQ(indentify_process(tiny, d, 0, 4, nullptr), CALPANEL_NO_QRCODE);
    int x = 0, y = 0;
    double angle = 0;
    // A null x pointer is refused with -1, as is a null frame below.
    EXPECT_EQ(identificationGreyBoard(tiny, nullptr, &y, &angle, 90, true, 2, 4), -1);
    EXPECT_EQ(identificationGreyBoard(nullptr, &x, &y, &angle, 90, true, 2, 4), -1);
}
