// Fixture of the tests that run against the simulated board in process: a fresh camera root and a
// board powered on for it with the given profile, powered off again at the end. Header only: only
// tests that link zel_devices include it.
#pragma once

#include <gtest/gtest.h>

#include "devsim.h"
#include "test_support.h"

namespace zeltest {

class SimBoardTest : public ::testing::Test {
protected:
    explicit SimBoardTest(zeldev::Profile profile = zeldev::Profile::Vex2207) : profile_(profile) {}
    void SetUp() override {
        zeldev::setProfile(profile_);
        zeldev::resetBoard();
    }
    void TearDown() override { zeldev::resetBoard(); }

    ScopedRoot root;

private:
    zeldev::Profile profile_;
};

}  // namespace zeltest
