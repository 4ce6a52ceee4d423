#pragma once

#include "support/files.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace vorn::test {

// The server that scripts/ssh_sandbox.sh started for this test run.
struct sandbox_details {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    std::string dir;
    int nginx_port = 0;
    int web_port = 0;     // the webapp unit's HTTP service
    int closed_port = 0;  // nothing listens there
    std::string calls_log;
};

// Reads the KEY=value file named by VORN_SANDBOX_ENV (or by `path`); nothing when there is no
// sandbox, which callers turn into a loud skip.
inline std::optional<sandbox_details> read_sandbox_details(std::string path = {}) {
    if (path.empty()) {
        const char* env = std::getenv("VORN_SANDBOX_ENV");
        if (env == nullptr) return std::nullopt;
        path = env;
    }
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (values["HOST"].empty() || values["PORT"].empty()) return std::nullopt;
    sandbox_details d;
    d.host = values["HOST"];
    d.port = std::atoi(values["PORT"].c_str());
    d.user = values["USER"];
    d.password = values["PASSWORD"];
    d.dir = values["DIR"];
    d.nginx_port = std::atoi(values["NGINX_PORT"].c_str());
    d.web_port = std::atoi(values["WEB_PORT"].c_str());
    d.closed_port = std::atoi(values["CLOSED_PORT"].c_str());
    d.calls_log = values["CALLS_LOG"];
    return d;
}

// The pid in nginx.pid of the sandbox in `dir` (a namespace pid for a sandbox in a namespace of
// its own); 0 while nginx has none.
inline long nginx_master_pid(const std::string& dir) {
    return std::atol(read_file(dir + "/nginx/nginx.pid").c_str());
}

}  // namespace vorn::test
