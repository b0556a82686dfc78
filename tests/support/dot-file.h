// Reading the Graphviz files the graph dumps of every tensor-library
// generation write: their lines, and the box drawn for one tensor.
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hostlm_test {

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::string read_text_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A pointer as "%p" prints it: the dumps name their nodes so.
inline std::string ptr(const void* p) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The line that draws the box of the tensor at t, or "" when there is none.
inline std::string box_of(const std::vector<std::string>& lines, const void* t) {
    const std::string start = "  \"" + ptr(t) + "\" [";
    for (const std::string& l : lines) {
        if (l.compare(0, start.size(), start) == 0) return l;
    }
    return "";
}

} // namespace hostlm_test
