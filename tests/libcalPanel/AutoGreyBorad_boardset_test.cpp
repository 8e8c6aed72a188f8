// A set of boards at angles all round the circle, at random places and sizes, in the frames of
// both programs, each of which must be found where it is, turned as it is, with its code read.
#include "AutoGreyBorad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "board_image.h"

namespace {

struct SetSpec {
    int rows, cols;
    double moduleMin, moduleMax;  // old boards
    double newModuleMax;          // new boards are wider: they must fit too
    uint64_t seed;
};

struct Planned {
    boardimg::BoardSpec board;
    calpanel::BoardCode code;
};

constexpr int kBoards = 24;

std::vector<Planned> plan(const SetSpec &set) {
    boardimg::Rng rng{set.seed};
    std::vector<Planned> out;
    for (int k = 0; k < kBoards; ++k) {
        Planned p;
        p.code.type = k % 6 == 5 ? 1 : 0;
        p.code.serial = "C" + std::to_string(2300000 + rng.between(0, 99999));
        for (int i = 0; i < 18; ++i) p.code.values.push_back(rng.between(20, 95));
        boardimg::BoardSpec &s = p.board;
        s.text = calpanel::formatBoardCode(p.code);
        s.newBoard = p.code.type == 1;
        s.angleDeg = k * 360.0 / kBoards + rng.uniform(-6, 6);
        s.module = s.newBoard ? rng.uniform(set.moduleMin, set.newModuleMax) : rng.uniform(set.moduleMin, set.moduleMax);
        const double r = boardimg::boardRadius(s) + 8;
        const double y = rng.uniform(r, set.rows - r), x = rng.uniform(r, set.cols - r);  // in this order whatever the compiler
        s.centre = cv::Point2f(static_cast<float>(x), static_cast<float>(y));
        s.seed = rng.next();
        out.push_back(p);
    }
    return out;
}

double direction(const Coordinate &from, const Coordinate &to) {
    return std::atan2(to.y - from.y, to.x - from.x) * 180 / CV_PI;
}

void runSet(const SetSpec &set) {
    const std::vector<Planned> boards = plan(set);
    // Drawing the next frame overlaps the detection of this one; the library itself runs on
    // this thread only, as it is not re-entrant.
    std::future<boardimg::BoardFrame> next =
        std::async(std::launch::async, boardimg::renderBoard, set.rows, set.cols, boards[0].board);
    for (size_t k = 0; k < boards.size(); ++k) {
        const Planned &p = boards[k];
        boardimg::BoardFrame frame = next.get();
        if (k + 1 < boards.size())
            next = std::async(std::launch::async, boardimg::renderBoard, set.rows, set.cols, boards[k + 1].board);
        SCOPED_TRACE(testing::Message() << "board " << k << (p.board.newBoard ? " (new)" : "") << ": angle "
                                        << p.board.angleDeg << ", module " << p.board.module << ", at "
                                        << p.board.centre.x << "," << p.board.centre.y);
        std::vector<DataContainer> results(50);
        int count = 0;
        ASSERT_EQ(indentify_process(frame.raw(), results.data(), set.rows, set.cols, &count), CALPANEL_OK);
        const DataContainer &d = results[0];
        EXPECT_EQ(d.err_code, CALPANEL_OK);
        EXPECT_EQ(count, 1);

        EXPECT_LE(std::hypot(d.grayboard_center.x - frame.boardCentre.x, d.grayboard_center.y - frame.boardCentre.y), 3.0);
        EXPECT_LE(std::fabs(boardimg::normAngle(d.rotate - frame.angleDeg)), 1.0) << d.rotate;
        EXPECT_NEAR(std::hypot(d.vertices[0].x - d.vertices[1].x, d.vertices[0].y - d.vertices[1].y), frame.boardSide, 3);
        EXPECT_LE(std::hypot(d.qrcode_center.x - frame.codeCentre.x, d.qrcode_center.y - frame.codeCentre.y), 3.0);
        // Corners run from the code's left-top along its top edge.
        EXPECT_LE(std::fabs(boardimg::normAngle(direction(d.vertices[0], d.vertices[1]) - frame.angleDeg)), 1.0);
        EXPECT_LE(std::fabs(boardimg::normAngle(direction(d.qrcode_corners[0], d.qrcode_corners[1]) - frame.angleDeg)), 1.0);

        EXPECT_EQ(d.gray_type, p.code.type);
        EXPECT_STREQ(d.sn, p.code.serial.c_str());
        EXPECT_EQ(d.sn_length, static_cast<int>(p.code.serial.size()));
        ASSERT_EQ(d.values_count, static_cast<int>(p.code.values.size()));
        EXPECT_EQ(std::vector<int>(d.values, d.values + d.values_count), p.code.values);
    }
}

}  // namespace

TEST(AutoGreyBoradBoardSet, MultispectralFrames) { runSet({1536, 2048, 10.5, 13.5, 11.5, 0x5EED2048}); }

TEST(AutoGreyBoradBoardSet, HyperspectralFrames) { runSet({2080, 4096, 11.0, 17.0, 13.0, 0x5EED4096}); }
