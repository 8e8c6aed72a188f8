// Fuzzes the band-file parser of the hyperspectral program with arbitrary file text. Input layout:
// the first byte chooses the size of the list buffer (3 to 66), the rest is the file's text. The list
// must stay inside its buffer, be terminated, open with "{", close with "}" and hold no empty value.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "get_image_hsi/hdr_band_msg.h"

using zelfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t listSize = 3 + data[0] % 64;
    std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    // Exactly listSize bytes: a write past them is caught by the sanitizer.
    std::vector<char> list(listSize, 'x');
    parseHdrBandText(text, list.data(), listSize);
    const size_t len = strnlen(list.data(), listSize);
    check(len < listSize, "list terminated within its buffer");
    check(len >= 2 && list[0] == '{' && list[len - 1] == '}', "list between braces");
    std::string_view l(list.data(), len);
    check(l.find(",,") == std::string_view::npos && l.find("{,") == std::string_view::npos &&
              l.find(",}") == std::string_view::npos,
          "no empty value");
    check(l.find_first_of("\r\n") == std::string_view::npos, "no line ends in the list");
    return 0;
}
