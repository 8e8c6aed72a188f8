// Fuzzes the parser of the update description file ("FileInfo.ini" on the medium) with arbitrary
// text, handed over as the run hands it: a mapping of exactly the file's size, not terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_check.h"
#include "upgrade/upgrade_codec.h"

using zelfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy: a read past the file's end is caught by the sanitizer.
    char *map = static_cast<char *>(malloc(size == 0 ? 1 : size));
    if (size > 0) memcpy(map, data, size);
    const int r = parseOtaIniFile(map, static_cast<uint32_t>(size));
    free(map);
    check(r == 0 || r == -1, "result 0 or -1");
    check(memchr(otaInfo.version, '\0', sizeof otaInfo.version) != nullptr, "version text terminated");
    check(otaInfo.version[0] == '\0' || otaInfo.version[0] == 'V', "a version text starts with V");
    check(otaInfo.dlsFlag <= 1 && otaInfo.coFlag <= 1, "flags are 0 or 1");
    return 0;
}
