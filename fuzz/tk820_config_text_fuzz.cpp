// Fuzzes the conversions of settings-row text of the multispectral program: addresses, automatic-
// base and decimal integers, floats and text fields. Input layout: the first byte chooses the size
// of the text field (1 to 32), the rest is the row's text. Any text gives a value or leaves the
// default, and nothing is read or written past a field (the fields are exactly sized heap blocks).
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "database/db_row.h"
#include "fuzz_check.h"

using zelfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t fieldSize = 1 + data[0] % 32;
    // A row's text as the reader hands it over: terminated.
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *t = text.c_str();
    const size_t len = strlen(t);

    (void)rowToInt(t);
    (void)rowToU64(t);
    (void)rowToFloat(t);

    std::vector<uint8_t> address(4, 0xAB);
    auto &out = *reinterpret_cast<uint8_t (*)[4]>(address.data());
    if (rowToAddress(t, out)) {
        size_t dots = 0;
        for (size_t i = 0; i < len; ++i) {
            check(isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.', "an address holds digits and dots only");
            dots += t[i] == '.';
        }
        check(dots == 3, "an address has three dots");
    } else {
        check(address == std::vector<uint8_t>(4, 0xAB), "a text that is no address keeps the default");
    }

    std::vector<char> field(fieldSize, 'x');
    rowToField(field.data(), fieldSize, t);
    const size_t copied = len < fieldSize ? len : fieldSize;
    check(memcmp(field.data(), t, copied) == 0, "a fixed field holds the text's beginning");
    for (size_t i = copied; i < fieldSize; ++i) check(field[i] == '\0', "a fixed field is cleared after the text");

    std::vector<char> terminated(fieldSize, 'x');
    rowToString(terminated.data(), fieldSize, t);
    check(strnlen(terminated.data(), fieldSize) < fieldSize, "a text field keeps its zero byte");
    check(strncmp(terminated.data(), t, fieldSize - 1) == 0, "a text field holds the text's beginning");
    return 0;
}
