// The pilot script's waits: the script holds until the XPort has stood at a pitch long enough, lines
// due meanwhile follow in order, and a wait whose state never comes ends as an error; the control
// socket's queries answer what the pilot sees.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../psdk_app/psdk_fixture.h"

namespace {

// One line to the control socket and its answer.
std::string ask(const std::string &sock, const std::string &line) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        write(fd, (line + "\n").data(), line.size() + 1) == static_cast<ssize_t>(line.size() + 1)) {
        zeltest::waitFor([&] {
            char buf[256];
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) answer.append(buf, static_cast<size_t>(n));
            return answer.find('\n') != std::string::npos;
        });
    }
    close(fd);
    return answer.substr(0, answer.find('\n'));
}

// The journal's entry of a script line (kept as written after its time, with the space).
psdksim::JournalEntry action(const std::string &line) {
    for (const psdksim::JournalEntry &e : psdksim::journal("action"))
        if (e.args == "\"line\":\" " + line + "\"") return e;
    return {};
}

TEST(PsdkPilotWait, TheScriptHoldsUntilTheStateHasHeld) {
    psdktest::Aircraft aircraft;
    zeltest::writeFile(aircraft.out("scenario.txt"),
                       "0 wait for 0.3 within 5 xport at -45\n"
                       "0.1 language 1\n"
                       "0.2 wait within 0.4 floating has never shown\n"
                       "0.2 language 0\n"
                       "0.3 wait xport sideways\n");
    ASSERT_EQ(aircraft.startQuiet(), 0);
    ASSERT_EQ(DjiXPort_Init(), DJI_RC_SUCCESS);
    T_DjiGimbalRotationProperty p{};
    p.rotationValueInvalidFlag.roll = p.rotationValueInvalidFlag.yaw = true;
    p.actionTime = 100;  // 1 s
    ASSERT_EQ(DjiXPort_RotateSync(DJI_GIMBAL_ROTATION_MODE_ABSOLUTE_ANGLE, p, {-450, 0, 0}), DJI_RC_SUCCESS);
    const uint64_t moved = psdksim::xportRotations().back().simUs;

    const std::string sock = aircraft.root() + "/sim/psdk.sock";
    ASSERT_TRUE(zeltest::waitFor([&] { return zeltest::fileExists(sock); }));
    EXPECT_EQ(ask(sock, "query wait xport still"), "ok no");
    EXPECT_EQ(ask(sock, "wait xport still"), "error wait is a scenario line; the socket takes query");
    ASSERT_TRUE(zeltest::waitFor([] { return !action("wait xport sideways").note.empty(); }));
    EXPECT_EQ(ask(sock, "query xport"), "ok pitch -45.0 target -45.0 moving 0");
    EXPECT_EQ(ask(sock, "query wait xport at -45"), "ok yes");
    EXPECT_EQ(ask(sock, "query nothing"), "error query takes xport, floating or wait CONDITION");

    // In script order: the XPort stood at -45 for 0.3 s after its 1 s move, then the line due
    // meanwhile, the wait that timed out, the line after it, and the wait that does not read.
    const psdksim::JournalEntry atPitch = action("wait for 0.3 within 5 xport at -45");
    EXPECT_EQ(atPitch.note, "ok");
    EXPECT_GE(atPitch.simUs, moved + 1300000);
    EXPECT_GE(action("language 1").simUs, atPitch.simUs);
    const psdksim::JournalEntry never = action("wait within 0.4 floating has never shown");
    EXPECT_EQ(never.note, "error not met within 0.4 s");
    EXPECT_GE(never.simUs, atPitch.simUs + 400000);
    EXPECT_GE(action("language 0").simUs, never.simUs);
    EXPECT_EQ(action("wait xport sideways").note.rfind("error wait needs", 0), 0u);
    const std::vector<uint64_t> seq = {atPitch.seq, action("language 1").seq, never.seq, action("language 0").seq,
                                       action("wait xport sideways").seq};
    EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end()));
    EXPECT_EQ(psdksim::config().appLanguage, 0);
}

}  // namespace
