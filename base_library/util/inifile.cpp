// INI reader and writer. Matching is by prefix on purpose: the calibration files were written for the
// devices' own reader, whose section and key comparisons cover only the shorter name.
#include "util/inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool lineEnd(char c) { return c == '\n' || c == '\r'; }

bool lineStart(const char *buf, size_t i) { return i == 0 || lineEnd(buf[i - 1]); }

// Index of the first character after the line that begins at p, blank lines included.
size_t nextLine(const char *buf, size_t len, size_t p) {
    while (p < len && !lineEnd(buf[p])) ++p;
    while (p < len && lineEnd(buf[p])) ++p;
    return p;
}

// The end of the section body that begins at p: the next line starting with "[", or the end.
size_t sectionEnd(const char *buf, size_t len, size_t p) {
    while (p < len && !(buf[p] == '[' && p > 0 && lineEnd(buf[p - 1]))) p = nextLine(buf, len, p);
    return p;
}

void copyCut(char *dst, int size, const char *src, size_t n) {
    if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Writes text into a new file beside path and renames it over path: a reader sees the old file or
// the new one, whole. The new file keeps the old one's permission bits.
bool replaceFile(const char *path, const std::string &text, const struct stat *old) {
    static std::atomic<unsigned> serial{0};
    char tmp[4096];
    const int n = snprintf(tmp, sizeof tmp, "%s.%d.%u.tmp", path, static_cast<int>(getpid()), serial++);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) return false;
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = old == nullptr || fchmod(fd, old->st_mode & 07777) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) done += static_cast<size_t>(w);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp, path) == 0;
    if (!ok) unlink(tmp);
    return ok;
}

bool argsValid(const char *section, const char *key) {
    assert(section != nullptr && *section != '\0');
    assert(key != nullptr && *key != '\0');
    return section != nullptr && *section != '\0' && key != nullptr && *key != '\0';
}

}  // namespace

int load_ini_file(const char *file, char *buf, int *buf_size) {
    assert(file != nullptr && buf != nullptr);
    if (buf_size != nullptr) *buf_size = 0;
    if (file == nullptr || buf == nullptr) return 0;
    FILE *in = fopen(file, "re");
    if (in == nullptr) return 0;
    int i = 0;
    for (;;) {
        int c = fgetc(in);
        if (c == EOF || c == 0xFF) break;
        if (i >= INI_FILE_MAX_SIZE - 1) {  // no room left for the terminator
            fclose(in);
            return -1;
        }
        buf[i++] = static_cast<char>(c);
    }
    fclose(in);
    buf[i] = '\0';
    if (buf_size != nullptr) *buf_size = i;
    return 1;
}

int parse_file(const char *section, const char *key, const char *buf, int *sec_s, int *sec_e, int *key_s,
               int *key_e, int *value_s, int *value_e) {
    int dummy[6];
    int *out[6] = {sec_s, sec_e, key_s, key_e, value_s, value_e};
    for (int k = 0; k < 6; ++k) {
        if (out[k] == nullptr) out[k] = &dummy[k];
        *out[k] = -1;
    }
    if (buf == nullptr || !argsValid(section, key)) return 0;
    const size_t len = strlen(buf);
    const size_t keyLen = strlen(key);
    size_t i = 0;
    while (i < len) {
        if (buf[i] != '[' || !lineStart(buf, i)) {
            ++i;
            continue;
        }
        const size_t start = i;
        size_t close = i + 1;
        while (close < len && buf[close] != ']' && !lineEnd(buf[close])) ++close;
        if (close >= len || buf[close] != ']') {  // not a header: "[" without "]" on its line
            i = close;
            continue;
        }
        const size_t headerLen = close - (start + 1);
        i = close + 1;
        if (strncmp(section, buf + start + 1, headerLen) != 0) continue;
        while (i < len && isspace(static_cast<unsigned char>(buf[i]))) ++i;
        const size_t end = sectionEnd(buf, len, i);
        if (*out[0] < 0) {
            *out[0] = static_cast<int>(start);
            *out[1] = static_cast<int>(end);
        }
        for (size_t p = i; p < end; p = nextLine(buf, len, p)) {
            if (buf[p] == ';') continue;
            size_t e = p;
            while (e < len && !lineEnd(buf[e])) ++e;
            const void *eq = memchr(buf + p, '=', e - p);
            if (eq == nullptr || strncmp(buf + p, key, keyLen) != 0) continue;
            const size_t eqAt = static_cast<const char *>(eq) - buf;
            *out[0] = static_cast<int>(start);
            *out[1] = static_cast<int>(end);
            *out[2] = static_cast<int>(p);
            *out[3] = static_cast<int>(eqAt);
            *out[4] = static_cast<int>(eqAt + 1);
            *out[5] = static_cast<int>(e);
            return 1;
        }
        i = end;
    }
    return 0;
}

int read_profile_string(const char *section, const char *key, char *value, int size, const char *default_value,
                        const char *buf) {
    assert(value != nullptr && size >= 1);
    if (value == nullptr || size < 1 || !argsValid(section, key)) return 0;
    int sec_s, sec_e, key_s, key_e, value_s, value_e;
    if (!parse_file(section, key, buf, &sec_s, &sec_e, &key_s, &key_e, &value_s, &value_e)) {
        if (default_value != nullptr) copyCut(value, size, default_value, strlen(default_value));
        return 0;
    }
    memset(value, 0, static_cast<size_t>(size));
    copyCut(value, size, buf + value_s, static_cast<size_t>(value_e - value_s));
    return 1;
}

int read_profile_int(const char *section, const char *key, int default_value, const char *buf) {
    char value[32] = {};
    if (!read_profile_string(section, key, value, sizeof value, nullptr, buf)) return default_value;
    return static_cast<int>(strtol(value, nullptr, 10));
}

double read_profile_double(const char *section, const char *key, int default_value, const char *buf) {
    char value[32] = {};
    if (!read_profile_string(section, key, value, sizeof value, nullptr, buf)) return default_value;
    return strtod(value, nullptr);
}

int read_profile_hex(const char *section, const char *key, int default_value, const char *buf) {
    char value[32] = {};
    if (!read_profile_string(section, key, value, sizeof value, nullptr, buf)) return default_value;
    return static_cast<int>(strtol(value, nullptr, 16));
}

int write_profile_string(const char *section, const char *key, const char *value, const char *file) {
    assert(value != nullptr && file != nullptr);
    if (value == nullptr || file == nullptr || !argsValid(section, key)) return 0;
    // Only a file that loads whole is rewritten: one too large to load would be replaced by the one
    // new line, one whose text a byte 0xFF ends early would lose the rest. A missing file is made.
    struct stat st{};
    const bool exists = stat(file, &st) == 0;
    if (!exists && errno != ENOENT) return 0;
    std::vector<char> buf(INI_FILE_MAX_SIZE);
    int size = 0;
    const int loaded = load_ini_file(file, buf.data(), &size);
    if (exists && (!S_ISREG(st.st_mode) || loaded != 1 || st.st_size != size)) return 0;
    const std::string old(buf.data(), static_cast<size_t>(size));

    int sec_s, sec_e, key_s, key_e, value_s, value_e;
    std::string text;
    if (parse_file(section, key, buf.data(), &sec_s, &sec_e, &key_s, &key_e, &value_s, &value_e)) {
        text = old.substr(0, static_cast<size_t>(value_s)) + value + old.substr(static_cast<size_t>(value_e));
    } else if (sec_s >= 0) {
        size_t p = old.find(']', static_cast<size_t>(sec_s)) + 1;
        while (p < old.size() && !lineEnd(old[p])) ++p;
        std::string line = std::string(key) + "=" + value + "\n";
        if (p >= old.size()) {
            text = old + "\n" + line;
        } else {
            p += old.compare(p, 2, "\r\n") == 0 ? 2 : 1;
            text = old.substr(0, p) + line + old.substr(p);
        }
    } else {
        text = old + (old.empty() ? "" : "\n") + "[" + section + "]\n" + key + "=" + value + "\n";
    }

    // A link keeps pointing at the file it named.
    char real[PATH_MAX];
    const char *target = exists && realpath(file, real) != nullptr ? real : file;
    return replaceFile(target, text, exists ? &st : nullptr) ? 1 : 0;
}
