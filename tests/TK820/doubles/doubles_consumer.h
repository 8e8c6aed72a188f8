// The test consumer that the encoder tests hand the records reaching the picture, preview, live
// sender's and recorder's boxes to. Without one, its blocks are freed as the record's consumer would
// free them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "Hisilicon/msg_box_types.h"
#include "thread_apis/memp.h"

namespace zeltest {

// Receives the posted copy (msg_type set) and owns its blocks from then on.
using RecordConsumer = std::function<void(const MsgBoxMsgInfo &)>;

inline std::mutex &consumerLock() {
    static std::mutex m;
    return m;
}
inline RecordConsumer &recordConsumer() {
    static RecordConsumer c;
    return c;
}
inline void setRecordConsumer(RecordConsumer c) {
    std::lock_guard<std::mutex> g(consumerLock());
    recordConsumer() = std::move(c);
}
// Frees what a posted record owns: its packs, or its picture block.
inline void freeRecordBlocks(const MsgBoxMsgInfo &m) {
    for (uint32_t i = 0; i < m.VencBlkNum && i < 6; ++i) memp_free(static_cast<int>(m.VencBlk[i].memType), m.VencBlk[i].Mem);
    if (m.Savemem != nullptr) memp_free(tk820::MEMP_RGB, m.Savemem);
}

inline void consumeRecord(const MsgBoxMsgInfo &m) {
    std::lock_guard<std::mutex> g(consumerLock());
    if (recordConsumer())
        recordConsumer()(m);
    else
        freeRecordBlocks(m);
}

}  // namespace zeltest
