// Fuzzes the INI lookups with arbitrary file text. Input layout: the first line is the section, the
// second the key, the rest the file's text (cut to what load_ini_file would accept).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "util/inifile.h"

using zelfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t a = in.find('\n');
    if (a == std::string::npos) return 0;
    size_t b = in.find('\n', a + 1);
    if (b == std::string::npos) return 0;
    std::string section = in.substr(0, a), key = in.substr(a + 1, b - a - 1);
    std::string text = in.substr(b + 1, INI_FILE_MAX_SIZE - 1);
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    const char *sec = section.c_str(), *k = key.c_str();

    int s0, s1, k0, k1, v0, v1;
    if (parse_file(sec, k, buf.data(), &s0, &s1, &k0, &k1, &v0, &v1) == 1) {
        int len = static_cast<int>(strlen(buf.data()));
        check(0 <= v0 && v0 <= v1 && v1 <= len, "value offsets inside the text");
    }
    // A small exact-size buffer: any write past it is caught by the sanitizer.
    char *value = static_cast<char *>(malloc(8));
    memset(value, 'x', 7);
    value[7] = '\0';  // an invalid section or key leaves the buffer as it was
    read_profile_string(sec, k, value, 8, "default-longer-than-eight", buf.data());
    check(memchr(value, '\0', 8) != nullptr, "value terminated within its size");
    free(value);
    read_profile_int(sec, k, 7, buf.data());
    read_profile_double(sec, k, 7, buf.data());
    read_profile_hex(sec, k, 7, buf.data());
    return 0;
}
