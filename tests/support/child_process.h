#pragma once

// A helper program the tests start and stop by its pid: a local server, a script. Plain POSIX,
// no Qt.

#include "support/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::test {

class child_process {
  public:
    // Starts argv[0] (looked up in PATH) with its arguments; the child dies with the test.
    explicit child_process(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process() { stop(); }

    pid_t pid() const { return pid_; }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    // SIGTERM, then SIGKILL if it has not ended within `grace`.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3)) {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const auto give_up = std::chrono::steady_clock::now() + grace;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > give_up) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// Runs `work` in a forked child (which may change its user, namespaces or environment without
// touching the test) and gives back the text it returned; empty when the child could not report.
inline std::string text_from_child(const std::function<std::string()>& work) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        const std::string out = work();
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = write(report[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(report[1]);
    std::string in;
    char buffer[4096];
    for (ssize_t n = 0; (n = read(report[0], buffer, sizeof buffer)) > 0;) {
        in.append(buffer, static_cast<std::size_t>(n));
    }
    close(report[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return in;
}

}  // namespace vorn::test
