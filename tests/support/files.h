#pragma once

// Small helpers the end-to-end tests and benchmarks share: a whole file, a command's output.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace vorn::test {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What `command` (run by the shell) writes to its standard output.
inline std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

}  // namespace vorn::test
