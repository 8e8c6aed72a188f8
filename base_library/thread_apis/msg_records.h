// The records that travel through message boxes. Sizes are part of the box protocol: a reader
// takes exactly one record per read.
#pragma once

#include <cstddef>
#include <cstdint>

struct msgBoxAtomic;

// One encoded block of a record: length, pool type and block.
struct _VencBlk {
    uint32_t Len;
    uint32_t memType;
    void *Mem;
};

// Command record of the file push; VEX2207 also uses it for its production and XPort boxes.
struct MsgBoxCmdMsgInfo {
    uint32_t msg_type;
    uint32_t msgCmd;
    uint32_t msgData;
    float argc[2];
    void *msgPackage;
};
static_assert(sizeof(MsgBoxCmdMsgInfo) == 32);

// File-send record of TK820.
struct MsgBoxLinkMsgInfo {
    uint32_t msg_type;
    uint32_t linkcmd;
    uint32_t linkFrame;
};
static_assert(sizeof(MsgBoxLinkMsgInfo) == 12);

namespace tk820 {

// One captured frame of a TK820 frame set.
struct _ViPipe {
    uint8_t pipe;
    void *Mem;  // MEMP_1K block with the platform's frame record; valid until dispatch releases it
    void *Raw;  // copy of the band made by the dispatch thread
    uint32_t index;
    uint64_t startTick;
    uint64_t endTick;
    double gain;
    double time;  // exposure in milliseconds
};
static_assert(sizeof(_ViPipe) == 64);

// Pipeline record of TK820.
struct MsgBoxMsgInfo {
    uint32_t msg_type;
    uint32_t streamProfile;
    msgBoxAtomic *vipipeRaw_Atomic;
    msgBoxAtomic *VencAtomic;
    msgBoxAtomic *gpuResult_Atomic;
    msgBoxAtomic *tiff_Atomic;
    uint32_t VencBlkNum;
    _VencBlk VencBlk[6];
    uint32_t pipeBit;
    uint32_t pipeFlag;
    _ViPipe vipipe[5];
    _ViPipe vipipeRgb;
    uint32_t gpuSwitch;
    void *gpuResult;
    uint32_t gpuResultType;
    uint32_t gpuResultMemType;
    uint32_t gpuRawMemType;
    uint32_t SaveBit;
    uint32_t picLen[5];
    void *Savemem;
    uint32_t SaveIdex;
    uint32_t TriMode;
    float farg[2];
    uint32_t productEvt;
    void *production;
    void *tiff;
};
static_assert(sizeof(MsgBoxMsgInfo) == 640);
static_assert(offsetof(MsgBoxMsgInfo, vipipe) == 152 && offsetof(MsgBoxMsgInfo, tiff) == 632);

}  // namespace tk820

namespace vex2207 {

// One captured line frame of VEX2207.
struct _ViPipe {
    uint32_t chanNumber;
    uint32_t sensorType;
    uint32_t imageCount;
    uint32_t imageSize;
    float imageTime;
    float imageGain;
    uint32_t memType;
    // Samples and bands the line was captured at (0 when none was): a consumer tells a line of an
    // earlier configuration by them. They sit where alignment left room before startTick.
    uint16_t lineSamples;
    uint16_t lineBands;
    uint64_t startTick;
    uint64_t endTick;
    void *tempMem;
    void *Raw;
};
static_assert(sizeof(_ViPipe) == 64 && offsetof(_ViPipe, lineSamples) == 28 &&
              offsetof(_ViPipe, startTick) == 32);

// Pipeline record of VEX2207.
struct MsgBoxImageMsgInfo {
    uint32_t msg_type;
    uint32_t streamProfile;
    uint32_t maxSensorQuantity;
    msgBoxAtomic *viRaw_Atomic;
    msgBoxAtomic *VencAtomic;
    msgBoxAtomic *gpuResult_Atomic;
    msgBoxAtomic *tiff_Atomic;
    uint32_t pipeBit;
    uint32_t pipeFlag;
    uint32_t saveIndex;
    _ViPipe vipipe[6];
    uint32_t VencBlkNum;
    _VencBlk VencBlk[6];
    void *gpuResult;
    uint32_t gpuSwitch;
    uint32_t gpuResultType;
    uint32_t gpuResultMemType;
    uint32_t gpuRawMemType;
    void *savePreviewMem;
    uint32_t previewMemLen;
    void *mp4Mem;
    uint32_t mp4MemLen;
    void *tiff;
};
static_assert(sizeof(MsgBoxImageMsgInfo) == 616);
static_assert(offsetof(MsgBoxImageMsgInfo, vipipe) == 64 && offsetof(MsgBoxImageMsgInfo, tiff) == 608);

}  // namespace vex2207
