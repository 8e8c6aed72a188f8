// Fuzzes TK820's web backend with one receive of arbitrary bytes, as the server hands it on: a
// receive that fills the buffer is refused unparsed, anything shorter goes to the parser in a heap
// block of exactly its bytes and the terminator. The scratch camera root has no databases and no
// medium, the later media modules are their test doubles and the programs' clock runs fast, so the
// microcontroller waits of a few requests pass quickly. No request may crash the backend or read past
// its bytes.
#include <cstdint>
#include <cstring>
#include <memory>

#include "Web/web_server.h"
#include "fuzz_check.h"
#include "util/program_settings.h"
#include "util/zel_clock.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelfuzz::quietScratchRoot();
    zelUseSettings(&tk820Settings);
    zelSetTimeScale(1000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size >= static_cast<size_t>(WEB_RECV_MAX)) return 0;
    std::unique_ptr<char[]> request(new char[size + 1]);
    memcpy(request.get(), data, size);
    request[size] = '\0';
    zelfuzz::check(parseWebCmd(request.get()) == 0, "parseWebCmd of a request returns 0");
    return 0;
}
