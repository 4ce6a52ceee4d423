#pragma once

// The alert tests' local servers: a test certificate authority with a server certificate for
// 127.0.0.1 (and one for another name), the chat robots' APIs (e2e/alert_robot_server.py) over
// HTTPS or plain HTTP, and a mail server (e2e/alert_smtp_server.py). Plain POSIX and the standard
// library; the servers are Python's and judge shape and signatures themselves.

#include "support/child_process.h"
#include "support/files.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

inline bool run_quietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// In `dir`: ca.pem (and its key), good.pem/good.key for 127.0.0.1 and localhost, and
// wrong.pem/wrong.key for another name, all signed by the CA.
inline bool make_test_certificates(const std::filesystem::path& dir) {
    const auto q = [&dir](const char* name) { return shell_quote((dir / name).string()); };
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::ofstream(dir / "good.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                       "extendedKeyUsage=serverAuth\n";
    std::ofstream(dir / "wrong.ext") << "subjectAltName=DNS:other.example\n"
                                        "extendedKeyUsage=serverAuth\n";
    bool ok =
        run_quietly("openssl req -x509" + ec + " -keyout " + q("ca.key") + " -out " + q("ca.pem") +
                    " -days 2 -subj '/CN=vorn-guard test CA'"
                    " -addext basicConstraints=critical,CA:TRUE"
                    " -addext keyUsage=critical,keyCertSign,cRLSign");
    for (const std::string name : {"good", "wrong"}) {
        const auto n = [&](const char* ext) { return q((name + ext).c_str()); };
        ok = ok && run_quietly("openssl req" + ec + " -keyout " + n(".key") + " -out " + n(".csr") +
                               " -subj /CN=" + name);
        ok = ok && run_quietly("openssl x509 -req -in " + n(".csr") + " -CA " + q("ca.pem") +
                               " -CAkey " + q("ca.key") + " -CAcreateserial -days 2 -out " +
                               n(".pem") + " -extfile " + n(".ext"));
    }
    return ok;
}

// Waits for a server to write its port, at most 20 s; 0 when it did not.
inline int wait_for_port(const std::string& port_file, child_process& server) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up && server.running()) {
        const std::string text = read_file(port_file);
        if (!text.empty()) return std::atoi(text.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

struct local_server {
    std::unique_ptr<child_process> process;
    int port = 0;
    std::string log;  // one JSON line per request or message taken
};

// What the robots expect: the token in every address, the signing secrets.
struct robot_secrets {
    std::string token;
    std::string dingtalk_secret;
    std::string feishu_secret;
};

// Robots over HTTPS with the certificate `cert` of make_test_certificates ("good", "wrong"), or
// over plain HTTP when it is empty.
inline local_server start_robots(const std::string& python, const std::string& servers_dir,
                                 const std::filesystem::path& dir, const std::string& cert,
                                 const robot_secrets& secrets) {
    local_server s;
    const std::string name = cert.empty() ? "plain" : cert;
    const std::string port_file = (dir / (name + ".port")).string();
    s.log = (dir / (name + ".robots.log")).string();
    std::vector<std::string> argv{python,
                                  servers_dir + "/alert_robot_server.py",
                                  "--port-file",
                                  port_file,
                                  "--log",
                                  s.log,
                                  "--token",
                                  secrets.token,
                                  "--dingtalk-secret",
                                  secrets.dingtalk_secret,
                                  "--feishu-secret",
                                  secrets.feishu_secret};
    if (!cert.empty()) {
        argv.insert(argv.end(), {"--cert", (dir / (cert + ".pem")).string(), "--key",
                                 (dir / (cert + ".key")).string()});
    }
    s.process = std::make_unique<child_process>(argv);
    s.port = wait_for_port(port_file, *s.process);
    return s;
}

// A mail server with the "good" certificate; `tls` is starttls, implicit or none.
inline local_server start_mail(const std::string& python, const std::string& servers_dir,
                               const std::filesystem::path& dir, const std::string& tls,
                               const std::string& user, const std::string& password) {
    local_server s;
    const std::string port_file = (dir / (tls + ".smtp.port")).string();
    s.log = (dir / (tls + ".smtp.log")).string();
    s.process = std::make_unique<child_process>(std::vector<std::string>{
        python, servers_dir + "/alert_smtp_server.py", "--tls", tls, "--cert",
        (dir / "good.pem").string(), "--key", (dir / "good.key").string(), "--user", user,
        "--password", password, "--port-file", port_file, "--log", s.log});
    s.port = wait_for_port(port_file, *s.process);
    return s;
}

}  // namespace vorn::test
