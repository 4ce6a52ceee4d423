// The guards without a desktop, started as systemd starts the user service: the unit's ExecStart
// with NOTIFY_SOCKET set, the password from a credential, no display and no widget library. It
// says READY=1, resumes the armed guard and restarts the sandbox's nginx, answers --status, reads
// its files again on SIGHUP and ends with status 0 on SIGTERM.

#include "support/files.h"
#include "support/poll.h"
#include "support/program_modules.h"
#include "support/sandbox_details.h"
#include "support/sandbox_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The datagram socket systemd listens on for a Type=notify service.
class notify_socket {
  public:
    explicit notify_socket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ =
            fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~notify_socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }
    // Messages until one holds `word`; everything received so far, in `seen`.
    bool wait_for_word(const std::string& word, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (seen.find(word, consumed_) != std::string::npos) {
                consumed_ = seen.find(word, consumed_) + word.size();
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got > 0) seen.append(buffer, static_cast<std::size_t>(got)).append("\n");
        }
    }
    std::string seen;

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::size_t consumed_ = 0;
};

// The words of the unit's ExecStart= line (no quoting is used there).
std::vector<std::string> exec_start_of(const std::string& unit) {
    std::istringstream in(vorn::test::read_file(unit));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("ExecStart=", 0) != 0) continue;
        std::istringstream words(line.substr(10));
        std::vector<std::string> argv;
        for (std::string w; words >> w;) argv.push_back(w);
        return argv;
    }
    return {};
}

pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& err_path, const std::string& out_path = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("QT_QPA_PLATFORM");
        if (!err_path.empty()) {
            FILE* err = std::freopen(err_path.c_str(), "w", stderr);
            (void)err;
        }
        if (!out_path.empty()) {
            FILE* out = std::freopen(out_path.c_str(), "w", stdout);
            (void)out;
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// The exit status, or -1 when it did not end within `limit`.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended =
        vorn::test::poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void copy_program(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
}

// A copy of the programs of its own, whose settings lie beside it as a portable copy's do, with
// one guard armed to resume on Nginx every minute and its password as a credential; started by
// the unit's ExecStart= as systemd would start it.
struct service_run {
    explicit service_run(const vorn::test::sandbox_details& details) : details(details) {
        if (!dir.valid()) return;
        for (const std::string& d : {bin, home, runtime, credentials}) fs::create_directory(d);
        fs::permissions(runtime, fs::perms::owner_all);
        copy_program(VORN_GUARD_PROGRAM, bin + "/vorn-guard");
        copy_program(VORN_ENGINE_PROGRAM, bin + "/vorn-guard-engine");
        vorn::test::copy_modules_beside(VORN_ENGINE_PROGRAM, bin);
        {
            std::ofstream conf(bin + "/conf.ini");
            conf << "[confi]\nip=" << details.host << "\nport=" << details.port
                 << "\nuser=" << details.user
                 << "\ntime=1\nresume=1\narmed_service=2\narmed_time=1\n";
            std::ofstream credential(credentials + "/conf");
            credential << details.password << "\n";
        }
        fs::permissions(credentials + "/conf", fs::perms::owner_read | fs::perms::owner_write);
        env = {"NOTIFY_SOCKET=" + dir.file("notify.sock"), "HOME=" + home,
               "XDG_RUNTIME_DIR=" + runtime, "XDG_CONFIG_HOME=" + home + "/.config",
               "CREDENTIALS_DIRECTORY=" + credentials};
    }
    ~service_run() {
        if (engine > 0 && ::waitpid(engine, nullptr, WNOHANG) == 0) {
            ::kill(engine, SIGKILL);
            ::waitpid(engine, nullptr, 0);
        }
    }
    // Starts the unit's ExecStart=, the program's path put where the copy is.
    void start_service() {
        std::vector<std::string> argv = exec_start_of(VORN_SERVICE_UNIT);
        ASSERT_EQ(argv.size(), 2u) << "ExecStart of " << VORN_SERVICE_UNIT;
        EXPECT_EQ(argv[1], "--headless");
        EXPECT_EQ(fs::path(argv[0]).filename(), "vorn-guard");
        argv[0] = bin + "/vorn-guard";
        engine = start(argv, env, journal);
        ASSERT_GT(engine, 0);
    }
    int restarts() const {
        return vorn::test::count_lines(vorn::test::read_file(details.calls_log),
                                       "sudo systemctl restart nginx");
    }

    vorn::test::sandbox_details details;
    vorn::test::temp_dir dir;
    const std::string bin = dir.file("bin");
    const std::string home = dir.file("home");
    const std::string runtime = dir.file("run");
    const std::string credentials = dir.file("credentials");
    const std::string log = bin + "/vorn-guard.log";
    const std::string journal = dir.file("stderr");
    notify_socket notify{dir.file("notify.sock")};
    std::vector<std::string> env;
    pid_t engine = -1;
};

TEST(HeadlessEngine, StartedAsTheUserServiceItGuardsTheSandboxsNginxAndStopsCleanly) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: the sandbox server needs root";
    const auto details = vorn::test::read_sandbox_details();
    if (!details) GTEST_SKIP() << "SKIPPED: no sandbox server (run through ctest as root)";
    service_run run(*details);
    ASSERT_TRUE(run.dir.valid());
    ASSERT_TRUE(run.notify.bound());
    const std::string& bin = run.bin;
    const std::string& log = run.log;
    const std::string& journal = run.journal;
    const auto& env = run.env;
    auto& notify = run.notify;
    auto& dir = run.dir;
    const int before = run.restarts();
    ASSERT_NO_FATAL_FAILURE(run.start_service());
    const pid_t engine = run.engine;

    ASSERT_TRUE(notify.wait_for_word("READY=1", 30s))
        << notify.seen << vorn::test::read_file(journal);
    // The process that runs the guards has no widget or GUI library in it.
    const std::string maps = vorn::test::read_file("/proc/" + std::to_string(engine) + "/maps");
    EXPECT_NE(maps.find("libQt6Core"), std::string::npos);
    EXPECT_EQ(maps.find("libQt6Widgets"), std::string::npos);
    EXPECT_EQ(maps.find("libQt6Gui"), std::string::npos);
    // Nor, with no /metrics asked for, the exporter or its web server.
    EXPECT_EQ(maps.find("libprometheus-cpp"), std::string::npos);
    EXPECT_EQ(maps.find("libcivetweb"), std::string::npos);
    EXPECT_EQ(maps.find("vorn-guard-metrics.so"), std::string::npos);
    EXPECT_NE(vorn::test::read_file(log).find("password taken from credential conf"),
              std::string::npos)
        << vorn::test::read_file(log);

    // A start on a desktop while the service runs guards nothing itself: a file it names joins the
    // service's guards, and it says so (here, without a display, on standard error).
    const std::string prod = dir.file("prod.ini");
    {
        std::ofstream f(prod);
        f << "[confi]\nip=192.0.2.1\nport=22\nuser=nobody\n";
    }
    const pid_t desktop =
        start({bin + "/vorn-guard", "--config", prod}, env, dir.file("desktop.err"));
    EXPECT_EQ(wait_exit(desktop, 30s), 0) << vorn::test::read_file(dir.file("desktop.err"));
    EXPECT_NE(vorn::test::read_file(dir.file("desktop.err")).find("后台服务"), std::string::npos)
        << vorn::test::read_file(dir.file("desktop.err"));
    EXPECT_NE(vorn::test::read_file(bin + "/guards.list").find(prod), std::string::npos);

    // --status from another start, as a monitoring check would run it.
    const std::string status_out = dir.file("status.out");
    const pid_t status =
        start({bin + "/vorn-guard", "--status"}, env, dir.file("status.err"), status_out);
    EXPECT_EQ(wait_exit(status, 20s), 0) << vorn::test::read_file(dir.file("status.err"));
    const std::string table = vorn::test::read_file(status_out);
    EXPECT_NE(table.find("conf"), std::string::npos) << table;
    EXPECT_NE(table.find(details->host + ":" + std::to_string(details->port)), std::string::npos)
        << table;
    EXPECT_NE(table.find("守护中"), std::string::npos) << table;
    EXPECT_NE(table.find("prod"), std::string::npos) << table;
    EXPECT_NE(table.find("192.0.2.1:22"), std::string::npos) << table;

    // One interval of one minute, then the cycle restarts nginx.
    EXPECT_TRUE(vorn::test::poll_until([&] { return run.restarts() > before; }, 100s))
        << vorn::test::read_file(log);
    EXPECT_TRUE(vorn::test::poll_until(
        [&] { return vorn::test::read_file(log).find("outcome 已重启") != std::string::npos; },
        30s))
        << vorn::test::read_file(log);
    // The journal gets the guard's lines too.
    EXPECT_NE(vorn::test::read_file(journal).find("conf: "), std::string::npos);

    ::kill(engine, SIGHUP);
    EXPECT_TRUE(notify.wait_for_word("RELOADING=1", 10s)) << notify.seen;
    EXPECT_TRUE(notify.wait_for_word("READY=1", 20s)) << notify.seen;

    ::kill(engine, SIGTERM);
    EXPECT_EQ(wait_exit(engine, 5s), 0) << vorn::test::read_file(journal);
    EXPECT_TRUE(notify.wait_for_word("STOPPING=1", 1s)) << notify.seen;
    run.engine = -1;
    // No process answers any more.
    const pid_t after = start({bin + "/vorn-guard", "--status"}, env, dir.file("status2.err"));
    EXPECT_EQ(wait_exit(after, 20s), 3);
}

// A cycle that is still restarting when the stop comes does not hold the service up: systemd
// would otherwise kill it.
TEST(HeadlessEngine, SigtermWhileACycleRunsEndsAtOnceWithStatusZero) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: the sandbox server needs root";
    vorn::test::sandbox_server server;
    if (!server.details()) GTEST_SKIP() << "SKIPPED: no sandbox server of its own";
    ASSERT_EQ(server.run("restart-mode", "slow-restart 60"), 0);
    service_run run(*server.details());
    ASSERT_TRUE(run.dir.valid() && run.notify.bound());
    ASSERT_NO_FATAL_FAILURE(run.start_service());
    ASSERT_TRUE(run.notify.wait_for_word("READY=1", 30s)) << vorn::test::read_file(run.journal);
    const std::string mark = server.details()->dir + "/marks/restart-started";
    ASSERT_TRUE(vorn::test::poll_until([&] { return fs::exists(mark); }, 100s))
        << vorn::test::read_file(run.log);

    ::kill(run.engine, SIGTERM);
    // systemd's own limit is longer; 2 s is what the service promises.
    EXPECT_EQ(wait_exit(run.engine, 2s), 0) << vorn::test::read_file(run.journal);
    run.engine = -1;
    EXPECT_NE(vorn::test::read_file(run.log).find("vorn-guard exited"), std::string::npos)
        << vorn::test::read_file(run.log);
}

}  // namespace
