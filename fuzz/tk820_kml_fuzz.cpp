// Fuzzes the capture track with an arbitrary "trigger.kml" (the medium is removable, so the file is
// outside input) and adds one point. Input: byte 0 to 3 the longitude, 4 to 7 the latitude, 8 to 11
// the altitude (raw bytes, zeros where the input ends); the rest is the file's text. The file
// afterwards must be the old text, or the old text with exactly one point line inserted at the start
// of a line, and the pool blocks must all be back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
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

std::string file;        // the track's host path
std::vector<char> text;  // what is read back; grows to the longest input, then serves every input

// The file and its read-back go through plain descriptors and one buffer for the whole run: the
// streams' buffers, allocated anew for every input, cost more than the code under test.
void writeAll(std::string_view old) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "track written");
    for (size_t at = 0; at < old.size();) {
        const ssize_t n = write(fd, old.data() + at, old.size() - at);
        check(n > 0, "track written");
        at += static_cast<size_t>(n);
    }
    close(fd);
}

// The file holds the old text, or that and one point line of under 128 characters: one byte more
// than that is read to see that nothing else came.
std::string_view readAll(size_t oldSize) {
    const size_t cap = oldSize + 128;
    if (text.size() < cap) text.resize(cap);
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "track read");
    size_t len = 0;
    for (ssize_t n; len < cap && (n = read(fd, text.data() + len, cap - len)) != 0;) {
        check(n > 0, "track read");
        len += static_cast<size_t>(n);
    }
    close(fd);
    check(len < cap, "at most one point line added");
    return {text.data(), len};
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
    file = zelPath(std::string(kFolder) + "/trigger.kml");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int32_t lon = 0, lat = 0;
    float alt = 0;
    memcpy(&lon, data, size < 4 ? size : 4);
    if (size > 4) memcpy(&lat, data + 4, size - 4 < 4 ? size - 4 : 4);
    if (size > 8) memcpy(&alt, data + 8, size - 8 < 4 ? size - 8 : 4);
    const std::string_view old = size > 12
                                     ? std::string_view(reinterpret_cast<const char *>(data) + 12, size - 12)
                                     : std::string_view();
    writeAll(old);
    const int rc = addCoordinate2Kml(kFolder, lon, lat, alt);
    const std::string_view now = readAll(old.size());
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
        const std::string_view line = now.substr(p, added);
        found = line.compare(0, 8, "        ") == 0 && line.find('\n') == line.size() - 1 &&
                now.substr(0, p) == old.substr(0, p) && now.substr(p + added) == old.substr(p);
    }
    check(found, "old text with one point line");
    return 0;
}
