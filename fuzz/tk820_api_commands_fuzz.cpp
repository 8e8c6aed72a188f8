// Fuzzes the multispectral camera's API command set with whatever a host might send: byte 0 is the
// command code, the rest (at most the program's 200-byte payload limit) the payload, handed to the
// dispatcher in a heap block of exactly its length so that a read past it is caught. Every command
// with a handler answers once with its own code and an answer of its documented size; the others
// stay silent. The later modules are their test doubles, the databases and the medium lie under a
// scratch root, and no command server runs, so the shell commands end at the closed request pipe.
// The same command then goes to the production table of a factory-mode camera, whose handlers answer
// alike (one byte for its own commands; a calibration packet answered 0, of the wrong length or of the
// right one, which the worker's box, not made here, does not take); and an input of a 0x64 packet's
// length also runs as the worker's step, from a heap block of exactly 76 bytes, whose answer is one
// frame of 85 bytes. The network test's shell start is replaced, so nothing is started. The
// handlers' sleeps pass at once on the programs' clock, and the media platform's world stands still.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Database/config.h"
#include "ExtInterlPort/api_function.h"
#include "ExtInterlPort/production.h"
#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_protocol.h"
#include "database/sqlite_db.h"
#include "production/production_server.h"
#include "doubles.h"
#include "fuzz_check.h"
#include "hisim.h"
#include "storage/storage_manager.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"
#include "util/zel_clock.h"
#include "util/zel_exec.h"
#include "util/zel_path.h"

using zelfuzz::check;

namespace {

const MempPoolDef kFramePool[] = {{"0.fuzz", 1024, 8}};
constexpr MempDef kFramePoolTable = {kFramePool, 1, 1, 1};
ZelProgramSettings program;
constexpr uint16_t PAYLOAD_MAX = 200;

constexpr uint8_t kHandled[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x10, 0x11, 0x13, 0x15,
                                0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B,
                                0x40, 0x41, 0x42, 0x43, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x80,
                                0x81, 0x82, 0x83, 0x90, 0x91, 0x92, 0x93, 0x94, 0x96};

// The production table of a factory-mode camera.
constexpr uint8_t kProductionHandled[] = {0x01, 0x04, 0x50, 0x51, 0x52, 0x53, 0x54, 0x60, 0x61, 0x62, 0x63,
                                          0x64, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x90, 0x91};

template <size_t N>
bool in(const uint8_t (&set)[N], uint8_t cmd) {
    for (uint8_t c : set)
        if (c == cmd) return true;
    return false;
}

bool handled(uint8_t cmd) { return in(kHandled, cmd); }

// The documented size of an answer; read is a one-byte 0xFF request.
uint16_t answerSize(uint8_t cmd, bool read) {
    switch (cmd) {
        case 0x00: return 20;
        case 0x01: case 0x03: case 0x04: case 0x05: case 0x07: return 12;
        case 0x02: case 0x06: case 0x08: case 0x29: return 8;
        case 0x21: return 20;
        case 0x54: return 16;
        case 0x80: case 0x81: case 0x82: return read ? 4 : 1;
        case 0x83: return read ? 12 : 1;
        case 0x93: return read ? 36 : 1;
        default: return 1;
    }
}

struct Seen {
    uint8_t cmd = 0;
    bool read = false;
    int answers = 0;
    int size = -1;  // the answer's size where it is not answerSize's
} seen;

void checkingSend(ApiProtocolHandleinfo *, uint8_t cmdID, void *buf, uint16_t len) {
    check(cmdID == seen.cmd, "answer carries the request's code");
    check(len == (seen.size >= 0 ? seen.size : answerSize(cmdID, seen.read)), "answer of its documented size");
    check(buf != nullptr, "answer bytes");
    // Touch every byte, so that an answer built from freed or short memory is caught.
    volatile uint8_t sum = 0;
    for (uint16_t i = 0; i < len; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t *>(buf)[i]);
    ++seen.answers;
}

ApiProtocolHandleinfo *channel = nullptr;
ApiProtocolHandleinfo *production = nullptr;

ApiProtocolHandleinfo *openChannel() {
    ApiProtocolRegistHandleinfo reg{};
    reg.ApiProtocolSendPort = [](uint8_t *, uint16_t len) { return static_cast<int>(len); };
    reg.cmdProtocolMax = 1024;
    reg.streamRecvMax = 1024;
    reg.deviceType = 4;
    return openApiChannel(&reg);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelfuzz::quietScratchRoot();
    program = tk820Settings;
    program.memp = &kFramePoolTable;
    zelUseSettings(&program);
    if (memp_init() != 0) abort();
    // The handlers' pauses (1 s after a trigger change, 0.5 s before a stream starts, 0.5 s between
    // tries of a file count) pass at once; waits taken by system calls last a thousandth.
    if (zelSetTimeScale(1000) != 0) abort();
    zelClockSetJumpSleeps(true);
    sqlite3lockInit();
    // A medium for "ExternalMsg.txt"; no databases, so every setting's write fails as on a broken card.
    const std::string medium = zelPath("/mnt/udisk/");
    if (mkdir(zelPath("/mnt").c_str(), 0755) != 0 || mkdir(medium.c_str(), 0755) != 0) abort();
    zelfuzz::steppedMediaPlatform();
    channel = openChannel();
    if (channel == nullptr) abort();
    loadApisProtocolFunction(channel);
    if (channel->apisPort == nullptr) abort();
    channel->sendApiProtocolCameraFrame = checkingSend;

    config.appType = CameraAppModeFactory;
    production = openChannel();
    if (production == nullptr) abort();
    loadProductionFunction(production);
    if (production->apisPort == nullptr) abort();
    production->sendApiProtocolCameraFrame = checkingSend;
    // The worker's answers go out on the production channel.
    productApiHandle = production;
    setZelSpawnRunner([](const char *, char *const[]) { return 0; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t cmd = data[0];
    const uint16_t len = static_cast<uint16_t>(std::min<size_t>(size - 1, PAYLOAD_MAX));
    std::vector<uint8_t> exact(data + 1, data + 1 + len);
    seen = Seen{cmd, len == 1 && exact[0] == 0xFF, 0};
    apiCmdMsgHandle(channel, 0, cmd, len == 0 ? nullptr : exact.data(), len);
    check(seen.answers == (handled(cmd) ? 1 : 0), "one answer from a handler, none from an empty slot");

    seen = Seen{cmd, len == 1 && exact[0] == 0xFF, 0, cmd == API_CMD_SET_CAM_CALIB ? 1 : -1};
    apiCmdMsgHandle(production, 0, cmd, len == 0 ? nullptr : exact.data(), len);
    check(seen.answers == (in(kProductionHandled, cmd) ? 1 : 0),
          "one production answer (a packet the worker's box did not take refused), none from an empty slot");
    check(memp_getFreeNum(tk820::MEMP_1K) == 8, "a packet that could not be posted gives its block back");

    if (cmd == API_CMD_SET_CAM_CALIB && size - 1 >= sizeof(productionCalibMsgInfo)) {
        auto *pkt = static_cast<productionCalibMsgInfo *>(malloc(sizeof(productionCalibMsgInfo)));
        if (pkt == nullptr) abort();
        memcpy(pkt, data + 1, sizeof *pkt);
        seen = Seen{API_CMD_SET_CAM_CALIB, false, 0, static_cast<int>(sizeof(productionCalibResultMsgInfo))};
        ProductionPktProcess(pkt);
        check(seen.answers == 1, "one answer for every packet step");
        free(pkt);
        // Aging and the timer mode started by a step do not carry over to the next input.
        _productAging.store(0);
    }

    seen = Seen{0x00, false, 0};
    channel->apisPort->protocolCameraHeart(channel);
    check(seen.answers == 1, "heartbeat");

    // Nothing accumulates between inputs: the doubles' journal, the media platform's journal kept in
    // memory and the message file start afresh.
    zeltest::clearDoubles();
    zelhisi::journalClear();
    unlink((std::string(zelRoot()) + "/sim/journal/doubles.jsonl").c_str());
    char dir[MEDIA_DIR_MAX];
    if (getPicDir(dir, nullptr) == 0) unlink(zelPath(std::string(dir) + "/ExternalMsg.txt").c_str());
    return 0;
}
