/*
 * Checks two host-environment helpers. zelHostPort reads a port from a named environment variable
 * and falls back to the given default, printing a line on stdout only when the variable is set but
 * not a port. zelRootFault returns an empty string, or a message saying why the current root
 * cannot serve a given file. The root cases rely on zeltest::ScopedRoot setting up a temporary
 * root, and on zelSetRoot switching between a missing directory, no root and that root again.
 */
#include "util/zel_host_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_support.h"
#include "util/zel_path.h"

struct PortCase {
    const char *value;  // nullptr: unset
    int port;
    bool said;  // a line on the log
};

// The default is 9666 in every case, so an expected 9666 with said true means the value was
// refused. "0" and "65535" are the inclusive ends of the accepted range, while "", "-1", "70000"
// and "80x" (trailing text) are each refused with a log line.
constexpr PortCase kPortCases[] = {
    {nullptr, 9666, false}, {"0", 0, false},    {"23001", 23001, false}, {"65535", 65535, false},
    {"abc", 9666, true},    {"", 9666, true},   {"70000", 9666, true},   {"-1", 9666, true},
    {"80x", 9666, true},
};

TEST(ZelHostEnv, APortThatIsNoPortIsSaidAndTheBoardsIsUsed) {
    for (const PortCase &c : kPortCases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("ZEL_TEST_PORT", c.value, 1);
        else
            unsetenv("ZEL_TEST_PORT");
        std::string out;
        {
            // Stdout is captured only around the call, so the text belongs to zelHostPort alone;
            // an accepted or unset value must leave it empty.
            zeltest::CaptureStdout capture;
            EXPECT_EQ(zelHostPort("ZEL_TEST_PORT", 9666), c.port);
            out = capture.text();
        }
        if (c.said)
            EXPECT_NE(out.find(std::string("ZEL_TEST_PORT=") + c.value + " is not a port (0-65535): listening on 9666"),
                      std::string::npos)
                << out;
        else
            EXPECT_EQ(out, "");
    }
    // Unset again so later tests do not see the last case's value.
    unsetenv("ZEL_TEST_PORT");
}

TEST(ZelHostEnv, ARootThatIsNotLaidOutIsNamed) {
    zeltest::ScopedRoot root;
    const std::string db = "/opt/zel/config/config.db";
    // With no file yet, the message names the missing path relative to the root, without its
    // leading slash.
    EXPECT_NE(zelRootFault(db.c_str()).find("is not a camera root: it has no opt/zel/config/config.db"),
              std::string::npos);
    root.makeDirs("/opt/zel/config");
    std::FILE *f = std::fopen((root.path() + db).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // Once the database file exists under the root, there is no fault.
    EXPECT_EQ(zelRootFault(db.c_str()), "");

    const std::string mistyped = root.path() + "/no-such-root";
    // A root naming a directory that does not exist gets its own message, which names that
    // directory rather than the file.
    zelSetRoot(mistyped.c_str());
    EXPECT_EQ(zelRootFault(db.c_str()), "ZEL_ROOT " + mistyped +
                                            " does not exist: no camera root there (lay one out with tools/camera_root)");
    zelSetRoot(nullptr);  // the board: no root to check
    EXPECT_EQ(zelRootFault(db.c_str()), "");
    // Puts the temporary root back as the current root before ScopedRoot is torn down.
    zelSetRoot(root.path().c_str());
}
