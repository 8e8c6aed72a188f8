// Reading the cube writer's files as their users do: a cube through python3-spectral (with every
// sample checked against the simulated line source's pattern, cube_reader.py), and the rows of a
// line log split into their columns.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace cubetest {

// The facts cube_reader.py prints ("samples", "lines", "bands", "interleave", "data_type",
// "byte_order", "dtype", "wavelengths", "line_numbers", "mismatches"), with its exit status and
// whole output for failure messages.
struct CubeFacts {
    int status = -1;
    std::string out;
    std::map<std::string, std::string> facts;
    std::string operator[](const std::string &key) const {
        auto it = facts.find(key);
        return it == facts.end() ? std::string() : it->second;
    }
};

inline CubeFacts readCube(const std::string &hdr, const std::string &dat, int startLine) {
    const std::string script = zeltest::sourceDir() + "/tests/VEX2207/process_image_hsi/cube_reader.py";
    const zeltest::ToolResult r = zeltest::runTool({"/usr/bin/python3", script, hdr, dat, std::to_string(startLine)});
    CubeFacts f;
    f.status = r.status;
    f.out = r.out;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        const std::string line = r.out.substr(at, end - at);
        const size_t space = line.find(' ');
        if (space != std::string::npos) f.facts[line.substr(0, space)] = line.substr(space + 1);
        at = end + 1;
    }
    return f;
}

// A row of the line log as a reader splits it: at the commas outside brackets.
inline std::vector<std::string> columns(const std::string &row) {
    std::vector<std::string> out(1);
    int depth = 0;
    for (char c : row) {
        if (c == '[') ++depth;
        if (c == ']') --depth;
        if (c == ',' && depth == 0)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// The rows after the header row (which ends in CR LF; rows end in LF), split into columns. None
// when the file has no header row.
inline std::vector<std::vector<std::string>> logRows(const std::string &path) {
    const std::string text = zeltest::readFile(path);
    std::vector<std::vector<std::string>> out;
    const std::string headerEnd = "FrameRate\r\n";
    const size_t body = text.find(headerEnd);
    if (body == std::string::npos) return out;
    for (size_t at = body + headerEnd.size(); at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(columns(text.substr(at, end - at)));
        at = end + 1;
    }
    return out;
}

}  // namespace cubetest
