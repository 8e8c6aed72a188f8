// Fuzzes the web backend's request parser and handlers with one receive of arbitrary bytes, on a
// scratch camera root (no databases, no medium) with the simulated board behind the FPGA calls: no
// request may crash the backend or read past its bytes.
#include <cstdint>
#include <vector>

#include "devsim.h"
#include "fuzz_check.h"
#include "util/program_settings.h"
#include "web_backend_hsi/web_server_hsi.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelfuzz::quietScratchRoot();
    zelUseSettings(&vex2207Settings);
    zeldev::setProfile(zeldev::Profile::Vex2207);
    zeldev::resetBoard();
    zeldev::setI2cSettings({.clockHz = 0, .journalReads = false});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > WEB_RECV_MAX) return 0;
    // What the server hands on: the bytes of one receive and the terminator it adds, nothing more.
    std::vector<char> request(data, data + size);
    request.push_back('\0');
    parseWebCmd(request.data());
    zeldev::journalClear();
    return 0;
}
