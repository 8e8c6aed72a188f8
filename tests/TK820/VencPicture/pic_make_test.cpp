// The picture thread: the picture index, the metadata list and its trimming, the folder rule, the
// file names and folders of each picture type, and a medium that takes nothing.
#include "VencPicture/pic_make.h"

#include <unistd.h>

#include "pic_make_fixture.h"

using namespace pictest;
using zeltest::CaptureStdout;

namespace {

uint16_t zero(int, uint32_t) { return 0; }

class PicMake : public ::testing::Test {
protected:
    void SetUp() override {
        world();
        cfgSet(config.picType, PARA_PIC_TIFF);
        cameraStorageStatus.SDWriteEnable = 1;
        zeltest::tiffListClear();
    }
    void TearDown() override {
        EXPECT_TRUE(waitFor(idle));
        zeltest::tiffListClear();
    }
};

// Records are stamped with the index the last shutter latched, not the current one. The box is read
// in the picture thread's place: first in the file, before any case starts that thread.
TEST(PicMakePost, RecordsCarryTheShuttersIndex) {
    resetcaptureNum();
    cameraStorageStatus.SDWriteEnable = 1;
    EXPECT_EQ(getPicSaveIndex(1), 1u);
    setPicSaveIndex();
    ASSERT_EQ(getPicSaveIndex(0), 2u);
    ASSERT_LT(checkMsgBoxReady(&pictureMakeThreadMsgBoxHandle), 0) << "the picture thread runs";
    ASSERT_GE(createMsgBox(&pictureMakeThreadMsgBoxHandle), 0);
    MsgBoxMsgInfo m{};
    m.msg_type = VI_RAW;
    postViRawToMakePic(&m, PIC_RGB_JPEG_SAVE);
    // A set the frame grab stamped keeps its shutter's index, though a later shutter latched another.
    MsgBoxMsgInfo stamped{};
    stamped.SaveIdex = 7;
    postViRawToMakePic(&stamped, PIC_RGB_JPEG_SAVE);
    MsgBoxMsgInfo got{};
    ASSERT_EQ(fetchMsgByWait(&pictureMakeThreadMsgBoxHandle, &got, sizeof got, 0), static_cast<int>(sizeof got));
    EXPECT_EQ(got.msg_type, static_cast<uint32_t>(PIC_RGB_JPEG_SAVE));
    EXPECT_EQ(got.SaveIdex, 1u);
    ASSERT_EQ(fetchMsgByWait(&pictureMakeThreadMsgBoxHandle, &got, sizeof got, 0), static_cast<int>(sizeof got));
    EXPECT_EQ(got.SaveIdex, 7u);
    // The picture thread makes its own box when a case starts it.
    close(pictureMakeThreadMsgBoxHandle.pipefd[0]);
    close(pictureMakeThreadMsgBoxHandle.pipefd[1]);
    pictureMakeThreadMsgBoxHandle = threadMsgBoxHandleInfo{};
    resetcaptureNum();
}

TEST_F(PicMake, IndexLatchesAtTheShutterAndAdvancesOnlyWhileWritable) {
    resetcaptureNum();
    EXPECT_EQ(getPicSaveIndex(1), 1u);
    setPicSaveIndex();
    EXPECT_EQ(getPicSaveIndex(0), 2u);
    cameraStorageStatus.SDWriteEnable = 0;
    setPicSaveIndex();
    EXPECT_EQ(getPicSaveIndex(0), 2u);
    cameraStorageStatus.SDWriteEnable = 1;
    resetcaptureNum();
    EXPECT_EQ(getPicSaveIndex(0), 1u);
}

// More than 18 records: a new shutter frees up to three of the oldest that no saver is using.
TEST_F(PicMake, ListTrimming) {
    struct Case {
        const char *name;
        uint32_t listed;
        uint32_t busyFlag;  // set on records 1 and 3; 0x4 | 0x8 on all with allBusy
        bool allBusy;
        std::vector<uint32_t> gone;
    };
    const Case cases[] = {
        {"19 idle", 19, 0, false, {1, 2, 3}},
        {"18 idle", 18, 0, false, {}},
        {"19, two busy", 19, 0x4, false, {2, 4, 5}},
        {"19 busy", 19, 0x8, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zeltest::tiffListClear();
        const int free0 = memp_getFreeNum(MEMP_1K);
        for (uint32_t i = 1; i <= c.listed; ++i) {
            tiffListItem *item = getTiffListInfo(i);
            ASSERT_NE(item, nullptr);
            item->picIdx = i;
            setTiffListInfo(item);
            if (c.allBusy || ((i == 1 || i == 3) && c.busyFlag != 0)) setTiffListInfoUseFlag(i, c.busyFlag, 1);
        }
        EXPECT_EQ(getTiffListInfo(5), nullptr) << "listed already";
        tiffListItem *next = getTiffListInfo(100);
        ASSERT_NE(next, nullptr);
        next->picIdx = 100;
        setTiffListInfo(next);
        for (uint32_t i = 1; i <= c.listed; ++i) {
            const bool gone = std::find(c.gone.begin(), c.gone.end(), i) != c.gone.end();
            EXPECT_EQ(findTiffListInfo(i) == nullptr, gone) << i;
        }
        EXPECT_EQ(memp_getFreeNum(MEMP_1K), free0 - static_cast<int>(c.listed + 1 - c.gone.size()));
    }
    // Exactly 0x3 frees a record; 0x3 with a busy bit does not.
    zeltest::tiffListClear();
    for (uint32_t i : {7u, 8u}) {
        tiffListItem *item = getTiffListInfo(i);
        item->picIdx = i;
        setTiffListInfo(item);
    }
    setTiffListInfoUseFlag(7, 0x1, 1);
    setTiffListInfoUseFlag(7, 0x2, 1);
    setTiffListInfoUseFlag(8, 0x8, 1);
    setTiffListInfoUseFlag(8, 0x3, 1);
    EXPECT_EQ(findTiffListInfo(7), nullptr);
    ASSERT_NE(findTiffListInfo(8), nullptr);
    setTiffListInfoUseFlag(8, 0x8, 0);
    EXPECT_EQ(findTiffListInfo(8), nullptr);
}

// Index 1000 goes into the folder of index 1; 1001 opens the next pair.
TEST_F(PicMake, FolderRule) {
    const Folders f = freshFolders();
    resetcaptureNum();
    for (uint32_t idx : {1u, 1000u}) postRgb(idx);
    ASSERT_TRUE(waitFor(idle));
    EXPECT_EQ(filesIn(f.set), (std::vector<std::string>{"TK820_0001_RGB.jpg", "TK820_1000_RGB.jpg", "trigger.kml"}));
    postRgb(1001);
    ASSERT_TRUE(waitFor(idle));
    char set[MEDIA_DIR_MAX], ref[MEDIA_DIR_MAX];
    ASSERT_EQ(getPicDir(set, ref), 0);
    const std::string next = world().root.path() + set;
    ASSERT_NE(next, f.set);
    EXPECT_TRUE(std::filesystem::is_directory(world().root.path() + ref));
    EXPECT_EQ(std::string(ref).substr(std::string(ref).rfind('/')), "/IMG_REF" + next.substr(next.rfind('_')));
    EXPECT_EQ(filesIn(next), (std::vector<std::string>{"TK820_1001_RGB.jpg", "trigger.kml"}));
    // Not above the last opening: the same folder.
    postRgb(1001);
    ASSERT_TRUE(waitFor(idle));
    EXPECT_EQ(filesIn(next).size(), 2u);
    resetcaptureNum();
}

// TIFF type: five raw bands and the RGB JPEG in the set folder, and the shutter's record is freed.
TEST_F(PicMake, TiffTypeNamesAndRecord) {
    const Folders f = freshFolders();
    shutter(12);
    postRaw(12, PIC_TIF_SAVE, zero);
    postRgb(12);
    ASSERT_TRUE(waitFor(idle));
    EXPECT_EQ(filesIn(f.set), (std::vector<std::string>{"TK820_0012_450nm.tif", "TK820_0012_555nm.tif",
                                                        "TK820_0012_660nm.tif", "TK820_0012_720nm.tif",
                                                        "TK820_0012_840nm.tif", "TK820_0012_RGB.jpg", "trigger.kml"}));
    EXPECT_TRUE(filesIn(f.ref).empty());
    EXPECT_EQ(findTiffListInfo(12), nullptr);
}

// JPEG type: five reflectance JPEGs and the RGB JPEG in the reference folder; the record stays
// (no raw group is ever written for it) until the trimming takes it.
TEST_F(PicMake, JpegTypeNamesAndRecord) {
    cfgSet(config.picType, PARA_PIC_JPEG);
    const Folders f = freshFolders();
    shutter(12);
    postRef(12, [](int, uint32_t k) { return static_cast<uint16_t>(k); });
    postRgb(12);
    ASSERT_TRUE(waitFor(idle));
    EXPECT_EQ(filesIn(f.ref), (std::vector<std::string>{"TK820_0012_RGB.jpg", "TK820_REF_0012_450nm.jpg",
                                                        "TK820_REF_0012_555nm.jpg", "TK820_REF_0012_660nm.jpg",
                                                        "TK820_REF_0012_720nm.jpg", "TK820_REF_0012_840nm.jpg",
                                                        "trigger.kml"}));
    EXPECT_TRUE(filesIn(f.set).empty());
    ASSERT_NE(findTiffListInfo(12), nullptr);
    EXPECT_EQ(findTiffListInfo(12)->flag, 0x2u);
}

// With the medium full or gone every record is released, with one line each, and nothing is written.
TEST_F(PicMake, MediumThatTakesNothing) {
    const Folders f = freshFolders();
    cameraStorageStatus.SDWriteEnable = 0;
    CaptureStdout out;
    postRaw(3, PIC_TIF_SAVE, zero);
    postRaw(3, PIC_TIF_SAVE_FROM_GREY, zero);
    postRef(3, zero);
    postRgb(3);
    ASSERT_TRUE(waitFor(idle));
    const std::string text = out.text();
    size_t lines = 0;
    for (size_t p = 0; (p = text.find("SD card can not write, card full or uninserted card", p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, 4u);
    EXPECT_TRUE(filesIn(f.set).empty());
    EXPECT_TRUE(filesIn(f.ref).empty());
    EXPECT_EQ(getStorageCheckFlag(), 1);
    cameraStorageStatus.SDWriteEnable = 1;
}

}  // namespace
