// One session of a test binary with a simulated peer: made on first use and kept for the whole run,
// because the link threads it starts never end (as the program's do not); at the end of the run the
// peer is stopped and the camera root removed.
#pragma once

#include <gtest/gtest.h>

namespace zeltest {

// Session is the test's record with its peer `sim` (stop() gives true when it ended cleanly) and its
// root `root`, both owned pointers.
template <typename Session>
class RunSession {
public:
    static Session &get() {
        (void)end_;  // the end of the run is registered wherever a session can be made
        if (started_ == nullptr) started_ = new Session;
        return *started_;
    }

private:
    struct End : ::testing::Environment {
        void TearDown() override {
            if (started_ == nullptr) return;
            EXPECT_TRUE(started_->sim->stop());
            delete started_->root;
        }
    };
    static inline Session *started_ = nullptr;
    static inline ::testing::Environment *const end_ = ::testing::AddGlobalTestEnvironment(new End);
};

}  // namespace zeltest
