// What every stand-in's journal needs to write its JSON lines by hand: a text quoted as a JSON string.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace zelstandin {

// s in double quotes, with '"' and '\' escaped and control characters as \u00XX; other bytes as they are.
inline std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + '"';
}

}  // namespace zelstandin
