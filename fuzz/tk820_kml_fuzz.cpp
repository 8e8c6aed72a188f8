// Fuzzes the capture track with an arbitrary "trigger.kml" (the medium is removable, so the file is
// outside input) and adds one point. Input: byte 0 to 3 the longitude, 4 to 7 the latitude, 8 to 11
// the altitude (raw bytes, zeros where the input ends); the rest is the file's text. The file
// afterwards must be the old text, or the old text with exactly one point line inserted at the start
// of a line, and the pool blocks must all be back.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "GeoTag/kml.h"
#include "fuzz_check.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"
#include "util/zel_path.h"

using zelfuzz::check;

namespace {

const char kFolder[] = "/mnt/udisk/IMG_SET_000";
std::vector<MempPoolDef> pools;
MempDef table;
ZelProgramSettings program;

std::string readAll(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelfuzz::quietScratchRoot();
    // The two working blocks of the track, nothing else.
    pools.assign(tk820Settings.memp->pools, tk820Settings.memp->pools + tk820Settings.memp->poolCount);
    for (MempPoolDef &d : pools) d.count = 0;
    pools[tk820::MEMP_1M].count = 2;
    table = *tk820Settings.memp;
    table.pools = pools.data();
    program = tk820Settings;
    program.memp = &table;
    zelUseSettings(&program);
    check(memp_init() == 0, "pools");
    check(initKmlFilelock() == 0, "lock");
    for (const char *d : {"/mnt", "/mnt/udisk", kFolder}) mkdir(zelPath(d).c_str(), 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int32_t lon = 0, lat = 0;
    float alt = 0;
    memcpy(&lon, data, size < 4 ? size : 4);
    if (size > 4) memcpy(&lat, data + 4, size - 4 < 4 ? size - 4 : 4);
    if (size > 8) memcpy(&alt, data + 8, size - 8 < 4 ? size - 8 : 4);
    const std::string old = size > 12 ? std::string(reinterpret_cast<const char *>(data) + 12, size - 12) : std::string();
    const std::string file = zelPath(std::string(kFolder) + "/trigger.kml");
    {
        std::ofstream f(file, std::ios::binary | std::ios::trunc);
        f.write(old.data(), static_cast<std::streamsize>(old.size()));
    }
    const int rc = addCoordinate2Kml(kFolder, lon, lat, alt);
    const std::string now = readAll(file);
    check(memp_getFreeNum(tk820::MEMP_1M) == 2, "blocks back");
    if (rc != 0) {
        check(now == old, "unchanged on failure");
        return 0;
    }
    check(now.size() > old.size(), "grew");
    const size_t added = now.size() - old.size();
    // The inserted line is where the two texts first differ, moved back to the start of its line.
    size_t at = 0;
    while (at < old.size() && now[at] == old[at]) ++at;
    bool found = false;
    for (size_t p = at + 1; p > 0 && !found;) {
        --p;
        if (p > 0 && now[p - 1] != '\n' && now[p - 1] != '\r') continue;
        const std::string line = now.substr(p, added);
        found = line.compare(0, 8, "        ") == 0 && line.find('\n') == line.size() - 1 &&
                now.substr(0, p) + now.substr(p + added) == old;
    }
    check(found, "old text with one point line");
    return 0;
}
