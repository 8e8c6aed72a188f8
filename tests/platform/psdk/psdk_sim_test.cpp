#include <gtest/gtest.h>

#include "../../psdk_app/psdk_fixture.h"

TEST(PsdkSim, Smoke) {
    auto t0 = std::chrono::steady_clock::now();
    {
    psdktest::Aircraft a;
    memset(cameraProductInfo.productID, 0, 12);
    EXPECT_EQ(a.startQuiet(), 236);
    printf("start %ld\n", (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()-t0).count());
    }
    printf("end %ld\n", (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()-t0).count());
}
