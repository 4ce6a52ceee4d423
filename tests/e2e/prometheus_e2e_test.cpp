// Prometheus from Debian's package watches the guards: the configuration `vorn-guard
// --export-prometheus` writes is loaded as it is, the engine guards the sandbox's nginx with
// --metrics, and Prometheus's own query API gives back the guard's up and restart figures. A copy
// without the metrics module serves nothing, says why and guards on.

#include "support/files.h"
#include "support/poll.h"
#include "support/program_modules.h"
#include "support/http_get.h"
#include "support/loopback.h"
#include "support/sandbox_details.h"
#include "support/temp_dir.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return vorn::test::poll_until(done, limit, 500ms);
}

// A portable copy of the programs in `dir` (their settings beside them), armed by `conf_ini`, the
// login's password in a service credential, and the environment that runs it: a home and a
// runtime directory of its own. Its modules go with it, but for `left_out`.
struct portable_copy {
    std::string bin;
    std::vector<std::string> env;
};
portable_copy make_portable_copy(const vorn::test::temp_dir& dir, const std::string& conf_ini,
                                 const std::string& password, const std::string& left_out = {}) {
    portable_copy copy{dir.file("bin"), {}};
    const std::string run = dir.file("run");
    const std::string credentials = dir.file("credentials");
    for (const std::string& d : {copy.bin, run, credentials, dir.file("home")}) {
        fs::create_directory(d);
    }
    fs::permissions(run, fs::perms::owner_all);
    for (const char* from : {VORN_GUARD_PROGRAM, VORN_ENGINE_PROGRAM}) {
        const std::string to = copy.bin + "/" + fs::path(from).filename().string();
        fs::copy_file(from, to);
        fs::permissions(to, fs::perms::owner_all);
    }
    vorn::test::copy_modules_beside(VORN_ENGINE_PROGRAM, copy.bin, left_out);
    {
        std::ofstream(copy.bin + "/conf.ini") << conf_ini;
        std::ofstream(credentials + "/conf") << password << "\n";
    }
    fs::permissions(credentials + "/conf", fs::perms::owner_read | fs::perms::owner_write);
    copy.env = {"HOME=" + dir.file("home"), "XDG_RUNTIME_DIR=" + run,
                "XDG_CONFIG_HOME=" + dir.file("home") + "/.config",
                "CREDENTIALS_DIRECTORY=" + credentials};
    return copy;
}

// A program of the test's with its own environment and its stderr (and stdout) in a file;
// killed with the test.
class program {
  public:
    program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& output) {
        pid_ = ::fork();
        if (pid_ != 0) return;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("NOTIFY_SOCKET");
        if (std::freopen(output.c_str(), "w", stderr) == nullptr) ::_exit(126);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ~program() { stop(); }
    program(const program&) = delete;
    program& operator=(const program&) = delete;

    // Its exit status once it ended within `limit`; -1 otherwise.
    int wait_exit(std::chrono::milliseconds limit) {
        int status = 0;
        if (!wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (wait_exit(5s) < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// The value of the first series Prometheus answers to `query` with; none while it has none.
std::optional<double> query(int port, const std::string& promql) {
    const QByteArray encoded = QUrl::toPercentEncoding(QString::fromStdString(promql));
    const std::string body =
        vorn::test::http_get(port, "/api/v1/query?query=" + encoded.toStdString());
    const QJsonObject answer = QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
    const QJsonArray result = answer["data"].toObject()["result"].toArray();
    if (answer["status"].toString() != QStringLiteral("success") || result.isEmpty())
        return std::nullopt;
    return result.first().toObject()["value"].toArray().at(1).toString().toDouble();
}

TEST(PrometheusScrape, PrometheusWithTheExportedConfigurationSeesTheGuardUpAndItsRestart) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: the sandbox server needs root";
    const auto details = vorn::test::read_sandbox_details();
    if (!details) GTEST_SKIP() << "SKIPPED: no sandbox server (run through ctest as root)";
    if (std::system("command -v prometheus >/dev/null") != 0)
        GTEST_SKIP() << "SKIPPED: no prometheus (Debian package prometheus; scripts/setup.sh)";

    vorn::test::temp_dir dir;
    ASSERT_TRUE(dir.valid());
    // A portable copy of its own: its settings beside the programs.
    const portable_copy copy = make_portable_copy(
        dir,
        "[confi]\nip=" + details->host + "\nport=" + std::to_string(details->port) +
            "\nuser=" + details->user + "\ntime=1\nresume=1\narmed_service=2\narmed_time=1\n",
        details->password);
    const std::string& bin = copy.bin;
    const std::vector<std::string>& env = copy.env;
    const std::string metrics = "127.0.0.1:" + std::to_string(vorn::test::closed_port());

    const std::string exported = dir.file("prometheus");
    program export_run({bin + "/vorn-guard", "--metrics", metrics, "--export-prometheus", exported},
                       env, dir.file("export.out"));
    ASSERT_EQ(export_run.wait_exit(30s), 0) << vorn::test::read_file(dir.file("export.out"));
    ASSERT_NE(vorn::test::read_file(exported + "/prometheus.yml").find(metrics), std::string::npos);

    program engine({bin + "/vorn-guard", "--headless", "--metrics", metrics}, env,
                   dir.file("engine.err"));
    const int prometheus_port = vorn::test::closed_port();
    program prometheus({"prometheus", "--config.file=" + exported + "/prometheus.yml",
                        "--storage.tsdb.path=" + dir.file("tsdb"),
                        "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
                       {}, dir.file("prometheus.err"));
    const auto seen = [&] {
        return vorn::test::read_file(dir.file("engine.err")) + "\n--- prometheus:\n" +
               vorn::test::read_file(dir.file("prometheus.err"));
    };

    // Prometheus scrapes every 30 s; the guard's first cycle comes after its one-minute interval
    // and restarts nginx.
    const std::string guard = "{job=\"vorn-guard\",guard=\"conf\",service=\"Nginx\"}";
    std::optional<double> restarts;
    EXPECT_TRUE(wait_for(
        [&] {
            restarts = query(prometheus_port, "vorn_guard_restarts_total" + guard);
            return restarts && *restarts >= 1;
        },
        200s))
        << seen();
    EXPECT_EQ(query(prometheus_port, "vorn_guard_up" + guard), 1) << seen();
    EXPECT_EQ(
        query(prometheus_port, "vorn_guard_last_outcome{guard=\"conf\",outcome=\"restarted\"}"), 1)
        << seen();
    EXPECT_EQ(query(prometheus_port, "up{job=\"vorn-guard\"}"), 1) << seen();
    // The scrape carries the server as typed, and never the password.
    const std::string scraped = vorn::test::http_get(std::stoi(metrics.substr(10)), "/metrics");
    EXPECT_NE(scraped.find("server=\"" + details->host + ":" + std::to_string(details->port)),
              std::string::npos)
        << scraped;
    EXPECT_EQ(scraped.find(details->password), std::string::npos);
}

// A copy of the programs without their metrics module, asked for /metrics: nothing is served,
// the operator is told what is missing and what to do, and the guards go on.
TEST(MetricsModule, WithoutItTheServiceServesNoneSaysWhyAndGuardsOn) {
    vorn::test::temp_dir dir;
    ASSERT_TRUE(dir.valid());
    // Armed at an address nobody answers, every hour: no cycle runs while it is watched.
    const portable_copy copy =
        make_portable_copy(dir,
                           "[confi]\nip=192.0.2.10\nport=22\nuser=operator\n"
                           "time=60\nresume=1\narmed_service=2\narmed_time=60\n",
                           "pw", "vorn-guard-metrics.so");
    const std::string& bin = copy.bin;
    const std::vector<std::string>& env = copy.env;
    ASSERT_TRUE(fs::exists(bin + "/vorn-guard-ssh.so"));
    ASSERT_FALSE(fs::exists(bin + "/vorn-guard-metrics.so"));
    const int port = vorn::test::closed_port();
    const std::string metrics = "127.0.0.1:" + std::to_string(port);

    program engine({bin + "/vorn-guard", "--headless", "--metrics", metrics}, env,
                   dir.file("engine.err"));
    const auto said = [&] { return vorn::test::read_file(dir.file("engine.err")); };
    ASSERT_TRUE(
        wait_for([&] { return said().find("vorn-guard-metrics.so") != std::string::npos; }, 30s))
        << said();
    EXPECT_NE(said().find("无法在 " + metrics + " 提供指标"), std::string::npos) << said();
    // What the loader found, and what to do about it.
    EXPECT_NE(said().find("vorn-guard-metrics.so is not installed"), std::string::npos) << said();
    EXPECT_NE(said().find("重新安装"), std::string::npos) << said();
    EXPECT_NE(said().find("守护照常进行"), std::string::npos) << said();
    EXPECT_EQ(said().find("metrics for Prometheus on"), std::string::npos) << said();

    // Another start's --status finds the guard still guarding in that process.
    program status({bin + "/vorn-guard", "--status"}, env, dir.file("status.out"));
    EXPECT_EQ(status.wait_exit(20s), 0) << vorn::test::read_file(dir.file("status.out"));
    EXPECT_NE(vorn::test::read_file(dir.file("status.out")).find("守护中"), std::string::npos)
        << vorn::test::read_file(dir.file("status.out"));
    EXPECT_EQ(vorn::test::http_get(port, "/metrics"), "");
}

}  // namespace
