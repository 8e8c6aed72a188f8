// Text helpers.
#include "util/str_util.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

char toSixtyRadix(uint8_t n) {
    if (n < 10) return static_cast<char>('0' + n);
    if (n < 36) return static_cast<char>('A' + (n - 10));
    if (n < 60) return static_cast<char>('a' + (n - 36));
    // Values of 60 or more come out as '0', the same as 0, so they cannot be told apart.
    return '0';
}

int split(char **array, int maxNum, char *str, const char *delimeter) {
    int n = 0;
    // With no array, or no room, there is nowhere to write the NULL, so it returns 1, as for zero
    // pieces.
    if (array == nullptr || maxNum < 1) return 1;
    if (str != nullptr && delimeter != nullptr) {
        char *save = nullptr;
        // The loop stops one short of maxNum, so array[maxNum - 1] stays free for the NULL. For
        // example, maxNum 3 on "a,b,c" stores "a", "b", NULL and returns 3.
        for (char *piece = strtok_r(str, delimeter, &save); piece != nullptr && n < maxNum - 1;
             piece = strtok_r(nullptr, delimeter, &save))
            array[n++] = piece;
    }
    array[n] = nullptr;
    return n + 1;
}

int isInt(char *str) {
    if (str == nullptr || *str == '\0') return -1;
    for (const char *p = str; *p != '\0'; ++p)
        if (!isdigit(static_cast<unsigned char>(*p))) return -1;
    return 0;
}

int str2int(char *str) { return str == nullptr ? 0 : static_cast<int>(strtol(str, nullptr, 10)); }

char *trim(char *str) {
    if (str == nullptr) return nullptr;
    char *start = str;
    while (isspace(static_cast<unsigned char>(*start))) ++start;
    size_t len = strlen(start);
    while (len > 0 && isspace(static_cast<unsigned char>(start[len - 1]))) --len;
    // The text is moved back to the front, using memmove because the ranges overlap. The result
    // therefore stays at the address the caller passed in.
    memmove(str, start, len);
    str[len] = '\0';
    return str;
}
