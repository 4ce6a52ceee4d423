#pragma once

// A sandbox server (scripts/ssh_sandbox.sh) started inside a PID namespace of its own, with its
// own /proc. The guard's check command counts processes machine-wide (`ps aux | grep ...`), so on
// a shared machine every other sandbox's nginx would be counted too; inside the namespace the
// server sees only its own processes, and a count of 0 or 1 means this sandbox alone.
// The namespace ends with its first process: stopping it kills everything the sandbox started,
// by the one pid we started. Pids in the sandbox's files (nginx.pid, sshd.pid) are namespace pids:
// never pass them to kill() or to the script's `stop`; use host_pid_of().

#include "support/files.h"
#include "support/sandbox_details.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

// Host pids of the processes whose command line mentions `text`.
inline std::vector<pid_t> processes_mentioning(const std::string& text) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        std::string cmdline = read_file("/proc/" + std::string(entry->d_name) + "/cmdline");
        for (char& c : cmdline) c = c == '\0' ? ' ' : c;
        if (cmdline.find(text) != std::string::npos) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

class isolated_sandbox {
  public:
    // Whether this machine lets us make a PID namespace (root, and not forbidden by a container).
    static bool namespaces_work() {
        return std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") == 0;
    }

    // Starts the sandbox in `dir` and waits (at most `wait_ms`) for its details.
    isolated_sandbox(std::string script, std::string dir, int wait_ms = 60000)
        : dir_(std::move(dir)) {
        // The namespace's first process starts the sandbox, then stays to reap what it orphans.
        const std::string body = "'" + script + "' start '" + dir_ +
                                 "' >/dev/null && exec bash -c 'while :; do sleep 1; done'";
        pid_ = fork();
        if (pid_ == 0) {
            // Should the test process die, the namespace goes with it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "bash",
                   "-c", body.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < give_up) {
            // details.env is written last, CALLS_LOG as its last line.
            if (read_file(dir_ + "/details.env").find("CALLS_LOG=") != std::string::npos) {
                details_ = read_sandbox_details(dir_ + "/details.env");
                return;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;  // the start failed; its words went to stderr
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    ~isolated_sandbox() { stop(); }
    isolated_sandbox(const isolated_sandbox&) = delete;
    isolated_sandbox& operator=(const isolated_sandbox&) = delete;

    const std::optional<sandbox_details>& details() const { return details_; }

    // Ends the namespace and with it sshd, nginx and whatever a session left; true when nothing
    // that mentions the sandbox's directory runs afterwards (within 10 s).
    bool stop() {
        if (pid_ > 0) {
            // unshare ignores TERM while it waits; KILL ends it, and --kill-child the namespace.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        for (int i = 0; i < 200; ++i) {
            if (processes_mentioning(dir_ + "/").empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The host pid of the sandbox's process that has `ns_pid` inside the namespace; 0 when none
    // of the sandbox's processes has it.
    pid_t host_pid_of(pid_t ns_pid) const {
        for (const pid_t pid : processes_mentioning(dir_ + "/")) {
            std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("NSpid:", 0) != 0) continue;
                std::istringstream fields(line.substr(6));
                std::vector<long> ids;
                for (long id = 0; fields >> id;) ids.push_back(id);
                if (ids.size() >= 2 && ids.back() == ns_pid) return pid;
            }
        }
        return 0;
    }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    std::optional<sandbox_details> details_;
};

}  // namespace vorn::test
