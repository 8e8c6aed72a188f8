// The status monitor's storage-manager callbacks: a format is refused while the check pass found no
// medium, and a format that runs shows STORAGE_FORMAT_BIT to the microcontrollers while it runs.
#include <gtest/gtest.h>

#include "../Mcu/mcu_link_fixture.h"
#include "StatusMonitor/status_monitor.h"
#include "command_server.h"
#include "doubles.h"
#include "storage/storage_manager.h"
#include "test_support.h"
#include "util/zel_exec.h"

using namespace tkmcu;

namespace {

// Collects the status words from frames sent since index `from` that carry 0xE1 at byte 6. Bytes
// 11 and 12 are read low then high, so 0x08 then 0x00 gives 0x0008.
std::vector<uint16_t> ledWords(const McuLink &link, size_t from) {
    std::vector<uint16_t> words;
    const std::vector<Bytes> all = link.sent();
    for (size_t k = from; k < all.size(); ++k)
        if (all[k].size() >= 13 && all[k][6] == 0xE1)
            words.push_back(static_cast<uint16_t>(all[k][11] | all[k][12] << 8));
    return words;
}

TEST(Tk820StorageCallbacks, FormatCheckAndFormatBit) {
    McuLink link;
    zeltest::ScopedRoot root;
    zeltest::SettingsCopy settings(zelSettings());
    // The storage manager's step pause and settle time are cut to 1 and 20 ms, so the waits of the
    // format run stay short.
    StorageDef &pauses = settings.edit(&ZelProgramSettings::storage);
    pauses.stepPauseMs = 1;
    pauses.settleMs = 20;
    zeltest::ShortExecWaits waits(1500, 2000, 10000);
    zeltest::CommandServer server(root.path());
    ASSERT_TRUE(server.start());
    zelExecInit();
    root.makeDirs("/mnt/udisk");
    root.makeDirs("/dev");
    dlsConnectStatus.store(255);
    coMcuConnectStatus.store(255);
    {
        TiffScope cache;
        memcpy(peripheralCache.tiff_dls.dlsVersion, "V1.0.0", 7);
    }
    // The format status is reported through syncStorageFormatStatus, and whether a format may
    // start comes from getStorageFormatEnable, which the check pass sets.
    registerStorageInfo info{};
    info.setFormatStatus = syncStorageFormatStatus;
    info.getFormatEnable = getStorageFormatEnable;
    initStorageManager(&info);

    // No medium: the record says no format.
    checkCameraStatusPass();
    EXPECT_EQ(getStorageFormatEnable(), 0);
    {
        zeltest::CaptureStdout quiet;
        ASSERT_EQ(beginToFormatSDCard(), 0);
        // The result stays 0 while the format runs; it ends as 1 on success and -1 when refused.
        ASSERT_TRUE(zeltest::waitFor([] { return getFormatSDResult() != 0; }));
    }
    EXPECT_EQ(getFormatSDResult(), -1);
    // No command reached the server, so the refusal came before any formatting step.
    EXPECT_TRUE(server.commandTexts().empty());

    zeltest::writeFile(root.path() + "/dev/sda1", "");
    checkCameraStatusPass();
    EXPECT_EQ(getStorageFormatEnable(), 1);
    const size_t from = link.sent().size();
    {
        zeltest::CaptureStdout quiet;
        ASSERT_EQ(beginToFormatSDCard(), 0);
        ASSERT_TRUE(zeltest::waitFor([] { return getFormatSDResult() != 0; }));
    }
    EXPECT_EQ(getFormatSDResult(), 1);
    const std::vector<uint16_t> words = ledWords(link, from);
    // Each change of the word is sent in two frames. Words 0 and 1 carry the format bit set, and
    // words 2 and 3 carry it cleared once the format ends.
    ASSERT_EQ(words.size(), 4u);
    EXPECT_TRUE((words[0] >> STORAGE_FORMAT_BIT) & 1);
    EXPECT_FALSE((words[2] >> STORAGE_FORMAT_BIT) & 1);
    EXPECT_FALSE((getCameraStatus() >> STORAGE_FORMAT_BIT) & 1);
    initStorageManager(nullptr);
    server.stop();
}

}  // namespace
