// Band wavelength lists: the band files' parser and loader.
#include "get_image_hsi/hdr_band_msg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logger/logger.h"
#include "util/zel_path.h"
#include "web_backend_hsi/web_backend_hsi.h"

// Each of the eight lists starts as a bare "{" that is not closed; readHdrBandMsg overwrites it
// with a closed list, or with "{}" when the file is missing.
char hsiBandMsg[8][HSI_BAND_MSG_SIZE] = {"{", "{", "{", "{", "{", "{", "{", "{"};

namespace {

// A band file holds one short line per band (2080 at most); anything beyond this is not read.
constexpr size_t kBandFileMax = 256 * 1024;

// Gives an empty view when s holds only blanks; otherwise the span from the first to the last
// non-blank, so " 400.5\r" becomes "400.5".
std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n";
    size_t a = s.find_first_not_of(blanks);
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

// The string is first sized to kBandFileMax and then cut back to what fread returned, so a longer
// file is read only up to that size. False only when the file cannot be opened.
bool readWhole(const std::string &path, std::string *text) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    text->resize(kBandFileMax);
    text->resize(fread(text->data(), 1, kBandFileMax, f));
    fclose(f);
    return true;
}

}  // namespace

// With a NULL list, or one too small for "{}" and its terminator, it returns 0 and writes nothing.
int parseHdrBandText(std::string_view text, char *list, size_t listSize) {
    if (list == nullptr || listSize < 3) return 0;
    size_t len = 0;
    list[len++] = '{';
    size_t eol = text.find('\n');
    // The first line only feeds the return value and never enters the list; a text without any LF
    // leaves the loop unrun and the list "{}".
    std::string header(trim(text.substr(0, eol)));
    bool first = true;
    while (eol != std::string_view::npos) {
        // The last line needs no LF: find then gives npos, substr takes the rest, and the loop
        // ends after it.
        text.remove_prefix(eol + 1);
        eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // A wavelength never holds these; kept, they would break the header's list.
        line = line.substr(0, line.find_first_of(std::string_view("\0,{}\r", 5)));
        // The cut comes after trimming, so "  1234.56789012345 " keeps "1234.567890123", its first
        // 14 characters.
        std::string_view value = trim(line).substr(0, HSI_BAND_VALUE_MAX);
        if (value.empty()) continue;
        size_t need = value.size() + (first ? 0 : 1);
        // With listSize 10 and "{400" written (len 4), "500" needs 4: 4 + 4 + 2 = 10 fits and
        // gives "{400,500}" plus NUL. Break, not continue, so shorter later values are dropped as
        // well.
        if (len + need + 2 > listSize) break;  // room for "}" and the terminator stays
        if (!first) list[len++] = ',';
        memcpy(list + len, value.data(), value.size());
        len += value.size();
        first = false;
    }
    list[len++] = '}';
    list[len] = '\0';
    // atoi reads the first line's leading number and gives 0 when the line does not start with
    // one.
    return atoi(header.c_str());
}

int readHdrBandMsg() {
    int start = 0;
    for (int i = 0; i < BINNING_TYPE_NUM; ++i) {
        char name[64];
        snprintf(name, sizeof name, "/opt/zel/config/%d-%d.txt", nh_info[i][0], nh_info[i][1]);
        printf("hdrBandMsgName:%s\n", name);
        std::string text;
        if (!readWhole(zelPath(name), &text)) {
            kx_printf(KX_LOG_WARNIG, "无法打开波段文件:%s\n", name);
            // The list is closed as "{}" in place of the initial unclosed "{".
            snprintf(hsiBandMsg[i], HSI_BAND_MSG_SIZE, "{}");
            continue;
        }
        int header = parseHdrBandText(text, hsiBandMsg[i], HSI_BAND_MSG_SIZE);
        // Only the type-0 file's first line becomes the start line; the other files' first lines
        // are read and dropped.
        if (i == 0) start = header;
    }
    printf("读取波段完成！\n");
    return start;
}
