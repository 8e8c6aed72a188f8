// The detector over frames as a flight gives them, in both programs' frame sizes, each drawn from
// a fixed seed: boards at a slant of up to 25 degrees and at any rotation, small to large, out of
// focus, smeared, noisy, dim, hazy, in shadow, on bright or textured ground, near the frame edge,
// JPEG-compressed, beside a code that is not a board's; and frames without a board.
#include "AutoGreyBorad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "flight_measure.h"
#include "test_support.h"

TEST(AutoGreyBoradFlightSet, FindsTheBoardWhereverZbarReadsItsCode) {
    flightscene::Measured m;
    {
        zeltest::CaptureStdout quiet;  // the library's diagnostics
        flightscene::measure(flightscene::planSet(1536, 2048, 80, 0xF1167048), indentify_process, m);
        flightscene::measure(flightscene::planSet(2080, 4096, 16, 0xF1164096), indentify_process, m);
    }
    const std::string report = m.report();
    std::cout << report;

    // Enough frames that zbar alone reads for the share to mean something, and every kind of frame.
    ASSERT_GE(m.zbarReads, 50) << report;
    ASSERT_GE(m.secondCodeFrames, 5) << report;
    ASSERT_GE(m.negatives, 10) << report;

    EXPECT_GE(m.shareFound(), 0.95) << report;
    EXPECT_EQ(m.wrong, 0) << report;
    EXPECT_EQ(m.falsePositives, 0) << report;
    EXPECT_EQ(m.hiddenBySecond, 0) << report;

    EXPECT_LE(flightscene::Measured::quantile(m.centreErrors, 0.5), 3.0) << report;
    EXPECT_LE(flightscene::Measured::quantile(m.angleErrors, 1.0), 1.0) << report;
    EXPECT_LE(flightscene::Measured::quantile(m.vertexErrors, 0.95), 3.0) << report;
    EXPECT_LE(flightscene::Measured::quantile(m.vertexErrors, 1.0), 8.0) << report;
}

// New boards whose grey tile lies right of, below, left of and above the code tile, each side at
// rotations all round the turn, under the flight-like set's conditions: each side is found at the
// rate of the old boards, and never with the tile placed on the wrong side.
TEST(AutoGreyBoradFlightSet, NewBoardsAreFoundWithTheTileOnEverySide) {
    flightscene::Measured m;
    {
        zeltest::CaptureStdout quiet;
        flightscene::measure(flightscene::planNewBoards(1536, 2048, 32, 0x7113E2048), indentify_process, m);
        flightscene::measure(flightscene::planNewBoards(2080, 4096, 8, 0x7113E4096), indentify_process, m);
    }
    const std::string report = m.report();
    std::cout << report;
    for (int side = 0; side < 4; ++side) {
        SCOPED_TRACE(flightscene::tileSideName(side));
        int read = 0, found = 0;
        for (const flightscene::Outcome &o : m.outcomes)
            if (o.scene.board.layout.tileSide == side && o.zbarReadsBoard) {
                ++read;
                found += o.right;
            }
        ASSERT_GE(read, 6) << report;
        EXPECT_GE(found, 0.95 * read) << report;
    }
    EXPECT_EQ(m.wrong, 0) << report;
    EXPECT_LE(flightscene::Measured::quantile(m.vertexErrors, 1.0), 8.0) << report;
}

namespace {

// A clean, well lit old board at a slight rotation, to which each case adds one condition.
flightscene::Scene cleanScene() {
    flightscene::Scene sc;
    sc.rows = 1536;
    sc.cols = 2048;
    sc.seed = 19;
    sc.code = {"C2301005", 0, {61, 61, 60, 59, 58, 57, 56, 56, 55, 55, 54, 54, 53, 53, 52, 52, 51, 51}};
    boardimg::BoardSpec &l = sc.board.layout;
    l.text = calpanel::formatBoardCode(sc.code);
    l.module = 9;
    l.grey = 1.0;
    l.ink = 0.1;
    sc.board.inPlaneDeg = 33;
    sc.board.at = cv::Point2f(980, 760);
    sc.groundRatio = 0.3;
    sc.texture = 0.15;
    sc.readNoise = 6;
    sc.shotGain = 0.5;
    return sc;
}

}  // namespace

// Each condition under which a board used to be lost, alone on a clean frame: the board is found
// where it is, and the code's content read.
TEST(AutoGreyBoradFlightSet, EachConditionThatLostTheBoardFindsIt) {
    struct Case {
        const char *what;
        std::function<void(flightscene::Scene &)> change;
    };
    const Case cases[] = {
        {"tilted 12 degrees", [](auto &s) { s.board.tiltDeg = 12, s.board.tiltAxisDeg = 30; }},
        {"tilted 25 degrees", [](auto &s) { s.board.tiltDeg = 25, s.board.tiltAxisDeg = 120; }},
        {"defocus of 2.5 pixels", [](auto &s) { s.defocus = 2.5; }},
        {"motion blur of 10 pixels", [](auto &s) { s.motionLen = 10, s.motionDirDeg = 70; }},
        {"modules of 5 pixels", [](auto &s) { s.board.layout.module = 5; }},
        {"shadow across the board", [](auto &s) {
             s.shadow = true, s.shadowDepth = 0.5, s.shadowSoft = 3, s.shadowDirDeg = 100, s.shadowThrough = s.board.at;
         }},
        {"bright ground touching the board", [](auto &s) {
             s.brightPatch = true, s.patchRatio = 1.5, s.boardLevel = 2400;
             s.patch = cv::RotatedRect(s.board.at + cv::Point2f(420, 150), cv::Size2f(700, 500), 20);
         }},
        {"second code in view", [](auto &s) {
             s.secondCode = true, s.secondText = "https://example.org/field/1201";
             flightscene::Placed &p = s.second;
             p.layout.text = s.secondText, p.layout.module = 6, p.layout.boardScale = 1.35, p.layout.grey = 1.1;
             p.layout.ink = 0.08, p.inPlaneDeg = -15, p.at = cv::Point2f(1750, 300);
         }},
        {"new board, tilted", [](auto &s) {
             s.code.type = 1;
             s.board.layout.text = calpanel::formatBoardCode(s.code);
             s.board.layout.newBoard = true, s.board.tiltDeg = 18, s.board.tiltAxisDeg = 75;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        flightscene::Scene sc = cleanScene();
        c.change(sc);
        flightscene::Frame frame = flightscene::render(sc);
        std::vector<DataContainer> results(50);
        int count = 0, rc;
        std::string out;
        {
            zeltest::CaptureStdout cap;
            rc = indentify_process(frame.raw(), results.data(), sc.rows, sc.cols, &count);
            out = cap.text();
        }
        EXPECT_EQ(rc, CALPANEL_OK) << out;
        if (rc != CALPANEL_OK) continue;
        const DataContainer &d = results[0];
        EXPECT_STREQ(d.sn, sc.code.serial.c_str());
        EXPECT_EQ(d.gray_type, sc.code.type);
        ASSERT_EQ(d.values_count, static_cast<int>(sc.code.values.size()));
        EXPECT_EQ(std::vector<int>(d.values, d.values + d.values_count), sc.code.values);
        const flightscene::Truth &t = frame.truth;
        EXPECT_LE(std::hypot(d.grayboard_center.x - t.centre.x, d.grayboard_center.y - t.centre.y), 1.5);
        EXPECT_LE(std::fabs(boardimg::normAngle(d.rotate - t.angleDeg)), 0.5);
        for (size_t k = 0; k < 4; ++k)
            EXPECT_LE(std::hypot(d.vertices[k].x - t.corners[k].x, d.vertices[k].y - t.corners[k].y), 3.0) << k;
        EXPECT_LE(std::hypot(d.qrcode_center.x - t.codeCentre.x, d.qrcode_center.y - t.codeCentre.y), 3.0);
    }
}

// Two frames of a larger flight-like set whose small-module codes are read only at full size, on
// textured ground: read in a part of the frame whose zbar threshold window was smaller than the
// whole frame's, they were lost although zbar reads them in the whole frame.
TEST(AutoGreyBoradFlightSet, CodeReadOnlyAtFullSizeIsReadInPartOfTheFrame) {
    std::vector<flightscene::Scene> scenes;
    for (const flightscene::Scene &sc : flightscene::planSet(1536, 2048, 250, 0x5EEB + 2048))
        if (sc.seed == 1414487241259547302ULL || sc.seed == 14956209814827192990ULL) scenes.push_back(sc);
    ASSERT_EQ(scenes.size(), 2u);
    flightscene::Measured m;
    {
        zeltest::CaptureStdout quiet;
        flightscene::measure(scenes, indentify_process, m);
    }
    EXPECT_EQ(m.zbarReads, 2) << m.report();
    EXPECT_EQ(m.foundOfZbar, 2) << m.report();
}

// New boards of larger flight-like sets at 4096 x 2080 whose grey tile's near side, beside the
// code tile, was put on another edge: a tile in shadow beside a bright patch that reaches into the
// strip of ground between the tiles, where the code tile's lit edge was taken for the tile's (a
// strip too wide); and a tile whose lit part is a strip along its near side, where the shadow's
// edge inside the tile was taken for it (a strip too narrow).
TEST(AutoGreyBoradFlightSet, TileNearSideIsFoundBesideABrightPatchAndAlongAShadow) {
    // The scenes before each are drawn only to get there.
    flightscene::Scene patch = flightscene::planSet(2080, 4096, 172, 2).back();
    ASSERT_EQ(patch.seed, 6700713121535669507ULL);
    ASSERT_TRUE(patch.brightPatch && patch.shadow && patch.board.layout.newBoard);
    patch.board.layout.tileSide = 0;  // right of the code tile, where it was seen
    const flightscene::Scene shadow = flightscene::planNewBoards(2080, 4096, 100, 0x5EEB + 4096)[63];
    ASSERT_EQ(shadow.seed, 10056891401678014547ULL);
    ASSERT_TRUE(shadow.shadow && shadow.board.layout.tileSide == 3);

    flightscene::Measured m;
    {
        zeltest::CaptureStdout quiet;
        flightscene::measure({patch, shadow}, indentify_process, m);
    }
    EXPECT_EQ(m.found, 2) << m.report();
    EXPECT_EQ(m.wrong, 0) << m.report();
}
