// The library as the programs use it: copied to its place on the board, opened by path with
// dlopen(RTLD_NOW) and its entry looked up by name. This test does not link the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "DataContainer.h"
#include "board_image.h"
#include "test_support.h"
#include "util/zel_path.h"

TEST(CalPanelLoad, ProgramsFindTheEntryByPath) {
    zeltest::ScopedRoot root;
    std::filesystem::copy_file(CALPANEL_SO, root.makeDirs("/opt/zel/app") + "/libcalPanel.so");
    void *lib = dlopen(zelPath("/opt/zel/app/libcalPanel.so").c_str(), RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();

    auto entry = reinterpret_cast<IndentifyProcessFunc>(dlsym(lib, "indentify_process"));
    ASSERT_NE(entry, nullptr);
    const auto *level = static_cast<const double *>(dlsym(lib, "midIndex"));
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(*level, 90.0);  // a freshly loaded library
    for (const char *name : {"identificationQRCode", "identificationGreyBoard", "idenCode", "Rate", "IsQrPoint",
                             "leftTopPoint", "otherTwoPoint", "rotateAngle", "greyRect", "greyBoardRect", "calcNum"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    for (const char *name : {"raw2Mat", "isCorner", "transformCorner"}) EXPECT_EQ(dlsym(lib, name), nullptr) << name;

    struct Frame {
        int rows, cols;  // as each program passes them
        double module;
    };
    for (const Frame &f : {Frame{1536, 2048, 11}, Frame{2080, 4096, 14}}) {
        SCOPED_TRACE(f.cols);
        boardimg::BoardSpec board;
        board.text = "C2301005;0;61,60,59";
        board.angleDeg = -128;
        board.module = f.module;
        board.centre = cv::Point2f(f.cols * 0.4f, f.rows * 0.55f);
        boardimg::BoardFrame frame = boardimg::renderBoard(f.rows, f.cols, board);
        DataContainer containers[50];
        int qrcode_size = 0;
        ASSERT_EQ(entry(frame.raw(), containers, f.rows, f.cols, &qrcode_size), 0);
        EXPECT_STREQ(containers[0].sn, "C2301005");
        EXPECT_EQ(containers[0].values_count, 3);
        EXPECT_EQ(containers[0].values[2], 59);
        EXPECT_LE(std::hypot(containers[0].grayboard_center.x - frame.boardCentre.x,
                             containers[0].grayboard_center.y - frame.boardCentre.y), 3.0);
    }
    EXPECT_EQ(*level, 90.0);  // the entry keeps the level it binarises with
    dlclose(lib);
}
