#pragma once

// A sandbox server of a test's own (scripts/ssh_sandbox.sh started in a fresh directory), for the
// tests that change their server: stop its sshd, switch its restart mode, present a certificate,
// refuse passwords, serve as a jump host. Tests that only log in use the run's shared one
// (shared_sandbox_test.h). Needs root and VORN_SANDBOX_SCRIPT, which the end-to-end binaries
// define.
//
// With its own PID namespace (and /proc) the server sees only its own processes: the guard's
// check command counts processes machine-wide (`ps aux | grep ...`), so on a shared machine every
// other sandbox's nginx would be counted too, while inside the namespace a count of 0 or 1 means
// this sandbox alone. The namespace ends with its first process, by the one pid we started. Pids
// in the sandbox's files (nginx.pid, sshd.pid) are then namespace pids: never pass them to kill()
// or to the script's `stop`; use host_pid_of().

#include "support/files.h"
#include "support/sandbox_details.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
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

struct sandbox_options {
    bool nginx = true;  // false: sshd alone (VORN_SANDBOX_NGINX=0)
    std::string env{};  // more KEY=value words for the script (VORN_SANDBOX_BASTION=1, ...)
    bool pid_namespace = false;  // in a PID namespace of its own, see above
};

class sandbox_server {
  public:
    // Whether this machine lets us make a PID namespace (root, and not forbidden by a container).
    static bool namespaces_work() {
        return std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") == 0;
    }

    // Starts the sandbox and waits for its details; without them the start failed, and the
    // script said why on stderr.
    explicit sandbox_server(sandbox_options options = {}) : options_(std::move(options)) {
        if (!options_.nginx) options_.env = "VORN_SANDBOX_NGINX=0 " + options_.env;
        if (options_.pid_namespace) {
            start_in_namespace();
        } else if (std::system(
                       (options_.env + " " + script_command("start") + " >/dev/null").c_str()) ==
                   0) {
            details_ = read_sandbox_details(dir_.file("details.env"));
        }
    }
    ~sandbox_server() {
        EXPECT_TRUE(stop()) << "the sandbox in " << dir_.path() << " did not stop";
    }
    sandbox_server(const sandbox_server&) = delete;
    sandbox_server& operator=(const sandbox_server&) = delete;

    const std::optional<sandbox_details>& details() const { return details_; }

    // Runs the script's `verb` on this sandbox, with `args` after its directory (restart-mode,
    // stop-sshd, start-sshd, client-keys, ...); its exit status.
    int run(const std::string& verb, const std::string& args = {}) const {
        return std::system((script_command(verb, args) + " >/dev/null").c_str());
    }

    // The same, run inside the sandbox's PID namespace when it has one: for verbs that signal the
    // sandbox's processes by the pids in its files (nginx-mode).
    int run_inside(const std::string& verb, const std::string& args = {}) const {
        std::string prefix;
        if (options_.pid_namespace) {
            // The namespace's first process is unshare's one child.
            const std::string init = read_file("/proc/" + std::to_string(pid_) + "/task/" +
                                               std::to_string(pid_) + "/children");
            prefix = "nsenter --target " + std::to_string(std::atoi(init.c_str())) +
                     " --pid --mount -- ";
        }
        return std::system((prefix + script_command(verb, args) + " >/dev/null").c_str());
    }

    // What the script's `verb` writes to its standard output (forwards, ...).
    std::string output_of(const std::string& verb, const std::string& args = {}) const {
        return command_output(script_command(verb, args));
    }

    // Stops everything the sandbox started; true when it did. In a namespace: ends it, and true
    // when nothing that mentions the sandbox's directory runs afterwards (within 10 s).
    bool stop() {
        if (!options_.pid_namespace) return run("stop") == 0;
        if (pid_ > 0) {
            // unshare ignores TERM while it waits; KILL ends it, and --kill-child the namespace.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        for (int i = 0; i < 200; ++i) {
            if (processes_mentioning(dir_.path() + "/").empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Restarts sshd with its host key certified by `ca_key` (a private key file) for
    // `principals`: it then offers the certificate next to the plain key.
    bool present_certificate(const std::string& ca_key, const std::string& principals) {
        const std::string dir = dir_.path();
        const std::string cmd =
            script_command("stop-sshd") + " >/dev/null && ssh-keygen -q -s " + shell_quote(ca_key) +
            " -h -I vorn-sandbox -n " + shell_quote(principals) + " " +
            shell_quote(dir + "/ssh_host_ed25519_key.pub") + " && echo 'HostCertificate " + dir +
            "/ssh_host_ed25519_key-cert.pub' >>" + shell_quote(dir + "/sshd_config") + " && " +
            script_command("start-sshd") + " >/dev/null";
        return std::system(cmd.c_str()) == 0;
    }

    // In a namespace: the host pid of the sandbox's process that has `ns_pid` inside it; 0 when
    // none of the sandbox's processes has it.
    pid_t host_pid_of(pid_t ns_pid) const {
        for (const pid_t pid : processes_mentioning(dir_.path() + "/")) {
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
    std::string script_command(const std::string& verb, const std::string& args = {}) const {
        return std::string(VORN_SANDBOX_SCRIPT " ") + verb + " " + shell_quote(dir_.path()) +
               (args.empty() ? "" : " " + args);
    }

    void start_in_namespace() {
        // The namespace's first process starts the sandbox, then stays to reap what it orphans.
        const std::string body = options_.env + " " + script_command("start") +
                                 " >/dev/null && exec bash -c 'while :; do sleep 1; done'";
        pid_ = fork();
        if (pid_ == 0) {
            // Should the test process die, the namespace goes with it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "bash",
                   "-c", body.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            // details.env is written last, CALLS_LOG as its last line.
            if (read_file(dir_.file("details.env")).find("CALLS_LOG=") != std::string::npos) {
                details_ = read_sandbox_details(dir_.file("details.env"));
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

    temp_dir dir_;
    sandbox_options options_;
    pid_t pid_ = -1;
    std::optional<sandbox_details> details_;
};

// One sandbox server in a PID namespace of its own for a whole test suite (starting one costs
// seconds), with an empty HOME so the server's host key lands in a known_hosts of the suite's
// own. start() in SetUpTestSuite, stop() in TearDownTestSuite; each test asks unavailable() first.
struct suite_sandbox {
    std::unique_ptr<sandbox_server> server;
    std::unique_ptr<temp_dir> home;
    std::unique_ptr<scoped_home> as_home;
    bool namespace_refused = false;

    // `env`: more KEY=value words for the script, as in sandbox_options.
    void start(const std::string& env = {}) {
        if (geteuid() != 0) return;
        if (!sandbox_server::namespaces_work()) {
            namespace_refused = true;
            return;
        }
        server =
            std::make_unique<sandbox_server>(sandbox_options{.env = env, .pid_namespace = true});
        home = std::make_unique<temp_dir>();
        as_home = std::make_unique<scoped_home>(home->path());
    }
    void stop() {
        // Its destructor expects every process of the sandbox gone with it.
        server.reset();
        as_home.reset();
        home.reset();
    }
    // Why a test of the suite cannot run here, empty when it can; `covered` says what the skip
    // leaves untested.
    std::string unavailable(const std::string& covered) const {
        if (geteuid() != 0) {
            return "SKIPPED: the sandbox server needs root (it creates a test user and runs "
                   "sshd); run the tests as root to cover " +
                   covered;
        }
        if (namespace_refused) {
            return "SKIPPED: this machine refuses a PID namespace (unshare --pid), which keeps "
                   "other servers' nginx out of the guard's count";
        }
        return {};
    }
};

}  // namespace vorn::test
