// Double of the picture-making module (VencPicture/pic_make) until the module is built: the picture
// index and its shutter latch as the module keeps them (advanced only by setPicSaveIndex), the
// metadata list in heap memory (so that pool checks see only the frame path's blocks), and posts into
// the picture box for the test to read. The API's single shutter goes to the real viSingleTri.
#include "VencPicture/pic_make.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "Hisilicon/qz_vi.h"
#include "doubles.h"
#include "doubles_pic_make.h"

threadMsgBoxHandleInfo pictureMakeThreadMsgBoxHandle{};

namespace {
std::atomic<uint32_t> picSaveIndex{1}, picSaveIndexShutter{1};
std::mutex listLock;
std::vector<tiffListItem *> list;
}  // namespace

namespace zeltest {
std::vector<tiffListItem> tiffListCopy() {
    std::lock_guard<std::mutex> lk(listLock);
    std::vector<tiffListItem> out;
    for (tiffListItem *i : list) out.push_back(*i);
    return out;
}
void tiffListClear() {
    std::lock_guard<std::mutex> lk(listLock);
    for (tiffListItem *i : list) delete i;
    list.clear();
}
}  // namespace zeltest

uint32_t getPicSaveIndex(int isShoot) {
    zeltest::DoubleEntry("getPicSaveIndex").num("isShoot", isShoot).record();
    const uint32_t idx = picSaveIndex.load();
    if (isShoot != 0) picSaveIndexShutter.store(idx);
    return idx;
}

// Journaled only: the recorder's tests find the current folder through getPicDir, which makes one.
void makePath(uint32_t newcaptureNum) {
    zeltest::DoubleEntry("makePath").num("newcaptureNum", newcaptureNum).record();
}

void setPicSaveIndex() {
    zeltest::DoubleEntry("setPicSaveIndex").record();
    picSaveIndex.fetch_add(1);
}

tiffListItem *getTiffListInfo(uint32_t picIdx) {
    zeltest::DoubleEntry("getTiffListInfo").num("picIdx", picIdx).record();
    std::lock_guard<std::mutex> lk(listLock);
    for (tiffListItem *i : list)
        if (i->picIdx == picIdx) return nullptr;
    return new tiffListItem{};
}

void setTiffListInfo(tiffListItem *item) {
    zeltest::DoubleEntry("setTiffListInfo").num("picIdx", item != nullptr ? item->picIdx : 0).record();
    if (item == nullptr) return;
    std::lock_guard<std::mutex> lk(listLock);
    list.push_back(item);
}

tiffListItem *findTiffListInfo(uint32_t picIdx) {
    std::lock_guard<std::mutex> lk(listLock);
    for (tiffListItem *i : list)
        if (i->picIdx == picIdx) return i;
    return nullptr;
}

void postViRawToMakePic(MsgBoxMsgInfo *msg, MsgBoxMsgType type) {
    zeltest::DoubleEntry("postViRawToMakePic").num("type", type).record();
    if (msg == nullptr) return;
    MsgBoxMsgInfo copy = *msg;
    copy.msg_type = type;
    copy.SaveIdex = picSaveIndexShutter.load();
    postMsgByWait(&pictureMakeThreadMsgBoxHandle, &copy, sizeof copy);
}

void CameraShootSingle() {
    zeltest::DoubleEntry("CameraShootSingle").record();
    viSingleTri();
}
