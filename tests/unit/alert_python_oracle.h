#pragma once

// Python's standard library (hmac, base64, urllib, email) as the judge of what the alert layer
// computes: the same question asked of a trusted peer.

#include "support/child_process.h"
#include "support/files.h"

#include <sstream>
#include <string>
#include <vector>

namespace vorn::test {

// What `program` (Python source) prints when run with `args`; one entry per output line.
inline std::vector<std::string> python_lines(const std::string& program,
                                             const std::vector<std::string>& args = {}) {
    std::string command = shell_quote(VORN_PYTHON3) + " -c " + shell_quote(program);
    for (const std::string& a : args) command += " " + shell_quote(a);
    std::vector<std::string> lines;
    std::istringstream out(command_output(command));
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
}

}  // namespace vorn::test
