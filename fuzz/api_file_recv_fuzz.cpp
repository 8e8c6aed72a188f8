// Fuzzes the parser of the host's file-push replies with whatever a media connection might deliver.
// Input layout: byte 0 picks the program (bit 0: VEX2207) and whether the bytes are one read for
// parseApiFileRecv (bit 1 clear) or a stream cut into reads by byte 1 and taken the way the media
// server takes it (bit 1 set); the rest is the bytes. Every reply posted to the file-send box is
// checked, and the box is emptied after each input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api_protocol/api_file_push.h"
#include "api_protocol/api_protocol.h"
#include "fuzz_check.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"

using zelfuzz::check;

namespace {

ZelProgramSettings programs[2];
std::vector<MempPoolDef> pools[2];
MempDef tables[2];
ApiProtocolHandleinfo *channels[2];

bool knownCmd(uint32_t c) { return c == 0x51 || c == 0x52 || c == 0x53 || c == 0x54; }

// Empties the box, checking each record; the number of records.
int drainBox(ApiProtocolHandleinfo *ch, bool link) {
    threadMsgBoxHandleInfo *box = &ch->fileObj->fileSendThreadMsgBoxHandle;
    int n = 0;
    for (;;) {
        if (link) {
            MsgBoxLinkMsgInfo r{};
            const int got = fetchMsgByWait(box, &r, sizeof r, 0);
            if (got == 0) return n;
            check(got == sizeof r && r.msg_type == 24 && knownCmd(r.linkcmd), "link record");
        } else {
            MsgBoxCmdMsgInfo r{};
            const int got = fetchMsgByWait(box, &r, sizeof r, 0);
            if (got == 0) return n;
            check(got == sizeof r && r.msg_type == 20 && knownCmd(r.msgCmd), "command record");
            check(r.msgPackage == nullptr && r.argc[0] == 0.0f, "other fields zero");
        }
        ++n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelfuzz::quietScratchRoot();
    const ZelProgramSettings *base[2] = {&tk820Settings, &vex2207Settings};
    for (int p = 0; p < 2; ++p) {
        // No pool block is needed to take replies: the pools keep their block sizes, with no blocks.
        pools[p].assign(base[p]->memp->pools, base[p]->memp->pools + base[p]->memp->poolCount);
        for (MempPoolDef &d : pools[p]) d.count = 0;
        tables[p] = *base[p]->memp;
        tables[p].pools = pools[p].data();
        programs[p] = *base[p];
        programs[p].memp = &tables[p];
        zelUseSettings(&programs[p]);
        if (p == 0 && memp_init() != 0) abort();
        ApiProtocolRegistHandleinfo reg{};
        reg.cmdProtocolMax = 300;
        reg.streamRecvMax = 1024;
        reg.deviceType = 8;
        reg.openFlag = API_OPEN_FILE_PUSH | API_OPEN_DROP_REPEAT;
        reg.timeOutTick = 10000;
        reg.fileBlockTick = 500;
        reg.fileTransferBlock = 307200;
        channels[p] = openApiChannel(&reg);
        check(channels[p] != nullptr && channels[p]->fileObj != nullptr, "open");
        // A push waits for the host, so that the replies are posted rather than dropped.
        char name[] = "waiting.jpg";
        check(postFileToApiMedia(channels[p]->fileObj, nullptr, name, nullptr, 0, rgbType) == 0 &&
                  getMsdkThreadMediaFile(channels[p]->fileObj) == 1,
              "file current");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const int p = data[0] & 1;
    zelUseSettings(&programs[p]);
    ApiProtocolHandleinfo *ch = channels[p];
    const bool link = programs[p].filePush->linkRecord;
    const size_t n = size - 2;

    if ((data[0] & 2) == 0) {
        // One read of exactly n bytes on the heap, so a read past it is caught.
        std::vector<uint8_t> read(data + 2, data + size);
        uint32_t cmd = 0, frameId = 0;
        const uint16_t len = static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
        const uint16_t got = parseApiFileRecv(ch, read.data(), len, &cmd, &frameId);
        if (got != 0) {
            check(got == len && len >= 8 && read[0] == 0xAB && (read[2] | read[3] << 8) == len, "accepted shape");
            check(knownCmd(cmd), "accepted command");
            check(cmd != 0x53 || len == 12, "pull length");
        }
        return 0;
    }

    // The media server's loop: reads of varying size into the stream buffer, replies taken from
    // its front, the start of an unfinished reply kept.
    uint8_t *buf = ch->streamRecv;
    uint32_t held = 0;
    uint32_t rng = data[1] | 0x100u;
    size_t at = 2;
    while (at < size) {
        rng = rng * 1103515245u + 12345u;
        size_t take = 1 + (rng >> 16) % 64;
        if (take > size - at) take = size - at;
        if (take > ch->streamRecvMax - held) take = ch->streamRecvMax - held;
        memcpy(buf + held, data + at, take);
        held += static_cast<uint32_t>(take);
        at += take;
        const uint32_t used = apiFileRecvTake(ch, buf, held);
        check(used <= held, "consumed within the bytes held");
        held -= used;
        check(held < 12, "only an unfinished reply is kept");
        check(held == 0 || buf[used] == 0xAB, "what is kept starts a reply");
        memmove(buf, buf + used, held);
    }
    check(drainBox(ch, link) <= static_cast<int>(n / 8), "no more replies than bytes allow");
    return 0;
}
