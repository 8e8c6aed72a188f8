// USB bulk hooks: endpoints opened only as the USB device, under the path root.
#include "psdk_common/hal_usb_bulk.h"

#include <gtest/gtest.h>

#include "test_support.h"

// With no endpoint files under the root, device mode fails and keeps no descriptor open.
TEST(HalUsbBulk, DeviceModeUsesBothEndpointsHostModeNone) {
    zeltest::ScopedRoot root;
    int fds = zeltest::openFdCount();
    T_DjiUsbBulkHandle h = nullptr;
    EXPECT_EQ(HalUsbBulk_Init({false}, &h), DJI_RC_SYSTEM_ERROR);
    EXPECT_EQ(zeltest::openFdCount(), fds);

    root.makeDirs("/dev/usb-ffs/bulk");
    zeltest::writeFile(root.path() + "/dev/usb-ffs/bulk/ep1", "");
    zeltest::writeFile(root.path() + "/dev/usb-ffs/bulk/ep2", "in");
    // Writes go to ep1 and reads come from ep2. Here 3 bytes are written and the 2 bytes of "in"
    // fill part of the 8-byte buffer.
    ASSERT_EQ(HalUsbBulk_Init({false}, &h), DJI_RC_SUCCESS);
    uint32_t real = 0;
    EXPECT_EQ(HalUsbBulk_WriteData(h, reinterpret_cast<const uint8_t *>("out"), 3, &real), DJI_RC_SUCCESS);
    EXPECT_EQ(real, 3u);
    uint8_t buf[8] = {};
    EXPECT_EQ(HalUsbBulk_ReadData(h, buf, sizeof buf, &real), DJI_RC_SUCCESS);
    EXPECT_EQ(real, 2u);
    EXPECT_EQ(HalUsbBulk_DeInit(h), DJI_RC_SUCCESS);
    // After DeInit, ep1 holds exactly the bytes written.
    EXPECT_EQ(zeltest::readFile(root.path() + "/dev/usb-ffs/bulk/ep1"), "out");
    EXPECT_EQ(zeltest::openFdCount(), fds);

    // Host mode ({true}) opens no endpoint: the descriptor count is unchanged and a write reports
    // 0 bytes.
    ASSERT_EQ(HalUsbBulk_Init({true}, &h), DJI_RC_SUCCESS);
    EXPECT_EQ(zeltest::openFdCount(), fds);
    EXPECT_EQ(HalUsbBulk_WriteData(h, buf, 1, &real), DJI_RC_SUCCESS);
    EXPECT_EQ(real, 0u);
    EXPECT_EQ(HalUsbBulk_DeInit(h), DJI_RC_SUCCESS);

    T_DjiHalUsbBulkDeviceInfo info{};
    ASSERT_EQ(HalUsbBulk_GetDeviceInfo(&info), DJI_RC_SUCCESS);
    EXPECT_EQ(info.vid, 0x0955);
    EXPECT_EQ(info.pid, 0x7020);
}
