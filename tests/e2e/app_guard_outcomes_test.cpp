// Each way a checked restart can end, against a real server: the sandbox sshd and nginx, whose
// `sudo`/`systemctl` shims are switched between restart modes. The window, its cycle log, its
// alerts and the SSH layer are the real ones; message boxes and desktop notifications are
// recorded; the clock is the real one moved forward so that each check falls due at once.
// The sandbox runs in a PID namespace of its own, so the guard's machine-wide process count sees
// this sandbox's nginx alone, whatever else runs on the machine (see sandbox_server.h).

#include "support/event_wait.h"
#include "support/files.h"
#include "support/process_figures.h"
#include "support/sandbox_server.h"
#include "support/sandbox_window_fixture.h"
#include "support/temp_dir.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vorn::date_time;
using vorn::test::count_lines;
using vorn::test::nginx_master_pid;
using vorn::test::read_file;
using vorn::test::shell_quote;
using vorn::test::status_kib;
using vorn::test::wait_until;

const std::string restart_command = "sudo systemctl restart nginx";

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// One cycle line of the log, taken apart.
struct logged_cycle {
    std::string count, restart_status, recount, state_status, outcome, reason;
};

std::vector<logged_cycle> logged_cycles(const std::string& log) {
    static const std::regex line(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d cycle \S+@\S+:\d+ \S+: count (\S+), )"
        R"(restart exit status (\S+), recount (\S+), is-active exit status (\S+), )"
        R"(outcome ([^,]+)(, reason: (.*))?$)");
    std::vector<logged_cycle> cycles;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line)) cycles.push_back({m[1], m[2], m[3], m[4], m[5], m[7]});
    }
    return cycles;
}

// One sandbox for the whole suite: starting one costs seconds. Each test sets the restart mode
// it needs and gets a window, a conf.ini directory (so a log) and records of its own.
class GuardOutcomes : public vorn::test::sandbox_window_fixture {
  protected:
    static void SetUpTestSuite() { suite_.start(); }
    static void TearDownTestSuite() { suite_.stop(); }

    void SetUp() override {
        if (const std::string why = suite_.unavailable("restart outcomes"); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(suite_.server && suite_.server->details().has_value())
            << "the private sandbox did not start";
        details_ = *suite_.server->details();
        open_window(details_);
    }

    void TearDown() override {
        const bool had_window = window_ != nullptr;
        const std::string log_path = close_window();
        if (had_window) {
            expect_password_nowhere(read_file(log_path));
            EXPECT_TRUE(boxes_.empty()) << boxes_.front().toStdString();
        }
    }

    // Whatever ended, the log (the whole file, every line the window wrote) and the alerts never
    // carry the password, nor any run of 8 of its characters (a cut or escaped copy).
    void expect_password_nowhere(const std::string& log) {
        ASSERT_FALSE(log.empty());
        const std::string& password = details_.password;
        ASSERT_GE(password.size(), 8u);
        for (std::size_t i = 0; i + 8 <= password.size(); ++i) {
            const std::string piece = password.substr(i, 8);
            EXPECT_EQ(log.find(piece), std::string::npos) << "a piece of the password is logged";
            for (const vorn::notification& n : notes_) {
                EXPECT_FALSE((n.summary + n.body).contains(QString::fromStdString(piece)));
            }
        }
    }

    void mode(const std::string& name) {
        ASSERT_EQ(suite_.server->run("restart-mode", name), 0) << name;
    }

    // Runs `command` on the sandbox through OpenSSH's client: the oracle for what the server
    // says, independent of our SSH layer.
    struct answer {
        int status = -1;
        std::string out;
        std::string err;
    };
    answer over_openssh(const std::string& command) {
        QTemporaryDir scratch;
        const std::string out = scratch.path().toStdString() + "/out";
        const std::string err = scratch.path().toStdString() + "/err";
        const std::string cmd =
            "sshpass -e ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
            "-o LogLevel=ERROR -o ConnectTimeout=10 -p " +
            std::to_string(details_.port) + " " + details_.user + "@" + details_.host + " " +
            shell_quote(command) + " >" + out + " 2>" + err;
        setenv("SSHPASS", details_.password.c_str(), 1);
        const int rc = std::system(cmd.c_str());
        unsetenv("SSHPASS");
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(out), read_file(err)};
    }

    long master_ns_pid() const { return nginx_master_pid(details_.dir); }

    bool master_runs(long ns_pid) const {
        return ns_pid > 0 && suite_.server->host_pid_of(static_cast<pid_t>(ns_pid)) != 0;
    }

    // A restart in mode ok through OpenSSH, for tests that need nginx up first.
    void ensure_nginx_runs() {
        if (master_runs(master_ns_pid())) return;
        mode("ok");
        ASSERT_EQ(over_openssh(restart_command).status, 0);
        ASSERT_TRUE(master_runs(master_ns_pid())) << "nginx did not come back";
    }

    // Brings the next check to one second from now, lets the real countdown run into it and
    // the cycle end; gives how long the cycle ran.
    std::chrono::milliseconds run_cycle_soon() {
        start_cycle_soon();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(wait_until([this] { return !window_->guard().snapshot().busy; }, 90000))
            << "the cycle did not end";
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
    }

    std::string footer() const { return window_->roles().outcome->text().toStdString(); }
    std::string log() const { return read_file(window_->guard().log_path().toStdString()); }
    std::string calls() const { return read_file(details_.calls_log); }
    static inline vorn::test::suite_sandbox suite_;

    vorn::test::sandbox_details details_;
};

// --- one cycle per restart mode ----------------------------------------------------------------

enum class nginx_after { new_master, untouched, gone };

struct outcome_case {
    const char* mode;
    const char* outcome;
    const char* restart_status;
    const char* recount;
    const char* state_status;          // of `systemctl is-active nginx` after the restart
    bool reason_is_first_stderr_line;  // of the restart command, as OpenSSH's client sees it
    nginx_after nginx;
};

std::ostream& operator<<(std::ostream& os, const outcome_case& c) { return os << c.mode; }

class RestartModes : public GuardOutcomes, public ::testing::WithParamInterface<outcome_case> {};

TEST_P(RestartModes, EndsWithItsOutcomeInFooterLogAndNginx) {
    const outcome_case& row = GetParam();
    ensure_nginx_runs();
    mode(row.mode);
    std::string expected_reason;
    if (row.reason_is_first_stderr_line) {
        const answer oracle = over_openssh(restart_command);
        EXPECT_EQ(oracle.status, 1);
        expected_reason = first_line(oracle.err);
        ASSERT_FALSE(expected_reason.empty()) << "the shim said nothing on stderr";
    }
    const long master_before = master_ns_pid();
    const int restarts_before = count_lines(calls(), restart_command);
    arm_nginx_every_minute();

    run_cycle_soon();

    EXPECT_TRUE(footer().ends_with(std::string(" ") + row.outcome)) << footer();
    const std::vector<logged_cycle> cycles = logged_cycles(log());
    ASSERT_EQ(cycles.size(), 1u) << log();
    const logged_cycle& line = cycles.front();
    EXPECT_EQ(line.outcome, row.outcome) << log();
    EXPECT_EQ(line.count, "1") << "before the restart exactly the sandbox's nginx runs";
    EXPECT_EQ(line.restart_status, row.restart_status) << log();
    EXPECT_EQ(line.recount, row.recount) << log();
    EXPECT_EQ(line.state_status, row.state_status) << log();
    if (row.reason_is_first_stderr_line) {
        // After sudo's refusal the words are those of the retry with the password, which the
        // imitating shim answers alike.
        EXPECT_TRUE(line.reason == expected_reason ||
                    line.reason == "with the password on sudo's stdin: " + expected_reason)
            << log();
    }
    if (std::string(row.outcome) == "已重启") {
        EXPECT_EQ(line.reason, "") << log();
    }
    EXPECT_EQ(count_lines(calls(), restart_command), restarts_before + 1)
        << "one restart per cycle\n"
        << calls();

    const long master_after = master_ns_pid();
    switch (row.nginx) {
        case nginx_after::new_master:
            EXPECT_NE(master_after, master_before);
            EXPECT_TRUE(master_runs(master_after)) << "the new nginx master is not running";
            EXPECT_FALSE(master_runs(master_before)) << "the old master still runs";
            break;
        case nginx_after::untouched:
            EXPECT_EQ(master_after, master_before);
            EXPECT_TRUE(master_runs(master_after));
            break;
        case nginx_after::gone:
            EXPECT_FALSE(master_runs(master_before)) << "the old master still runs";
            EXPECT_FALSE(master_runs(master_after)) << "a master runs after the restart";
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, RestartModes,
    ::testing::Values(
        outcome_case{"ok", "已重启", "0", "1", "0", false, nginx_after::new_master},
        outcome_case{"sudo-password", "重启失败", "1", "-", "-", true, nginx_after::untouched},
        outcome_case{"systemctl-fails", "重启失败", "1", "-", "-", true, nginx_after::untouched},
        outcome_case{"dies", "重启后未运行", "0", "0", "3", false, nginx_after::gone},
        // The count finds a process that only looks like nginx; the unit is down.
        outcome_case{"dies-look-alike", "重启后未运行", "0", "1", "3", false, nginx_after::gone}),
    [](const ::testing::TestParamInfo<outcome_case>& info) {
        std::string name = info.param.mode;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// --- alerts: one on the first failure after Start, none while it stays failed, one on recovery

TEST_F(GuardOutcomes, AlertsOnFirstFailureNotAgainThenOnRecovery) {
    ensure_nginx_runs();
    mode("sudo-password");
    const std::string sudo_words = first_line(over_openssh(restart_command).err);
    ASSERT_NE(sudo_words.find("password"), std::string::npos) << sudo_words;
    arm_nginx_every_minute();

    run_cycle_soon();
    EXPECT_TRUE(footer().ends_with(" 重启失败")) << footer();
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_TRUE(notes_[0].is_failure);
    EXPECT_TRUE(notes_[0].summary.contains(QStringLiteral("重启失败")))
        << notes_[0].summary.toStdString();
    // sudo got the password and still asked for one: the operator reads that it turned it down.
    EXPECT_TRUE(notes_[0].body.contains(QStringLiteral(" — 服务器的 sudo 不接受所给的密码——")))
        << notes_[0].body.toStdString();
    EXPECT_TRUE(notes_[0].body.contains(QString::fromStdString(sudo_words)))
        << notes_[0].body.toStdString();

    run_cycle_soon();
    EXPECT_TRUE(footer().ends_with(" 重启失败")) << footer();
    EXPECT_EQ(notes_.size(), 1u) << "a failure that goes on is not announced again";

    mode("ok");
    run_cycle_soon();
    EXPECT_TRUE(footer().ends_with(" 已重启")) << footer();
    ASSERT_EQ(notes_.size(), 2u);
    EXPECT_FALSE(notes_[1].is_failure);
    EXPECT_TRUE(notes_[1].summary.contains(QStringLiteral("已重启")))
        << notes_[1].summary.toStdString();

    const std::vector<logged_cycle> cycles = logged_cycles(log());
    ASSERT_EQ(cycles.size(), 3u) << log();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(cycles[i].outcome, "重启失败");
        EXPECT_EQ(cycles[i].restart_status, "1");
        EXPECT_EQ(cycles[i].reason, "with the password on sudo's stdin: " + sudo_words);
    }
    EXPECT_EQ(cycles[2].outcome, "已重启");
}

// --- a stopped nginx that the restart brings back is told apart from a routine restart ---------

TEST_F(GuardOutcomes, StoppedNginxBroughtBackSaysSoAndIsARecovery) {
    ensure_nginx_runs();
    mode("sudo-password");
    arm_nginx_every_minute();
    run_cycle_soon();
    EXPECT_TRUE(footer().ends_with(" 重启失败")) << footer();
    ASSERT_EQ(notes_.size(), 1u);

    // nginx stops behind the guard's back.
    const long stopped = master_ns_pid();
    const pid_t host_pid = suite_.server->host_pid_of(static_cast<pid_t>(stopped));
    ASSERT_GT(host_pid, 0);
    ASSERT_EQ(kill(host_pid, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return !master_runs(stopped); }, 10000)) << "nginx did not stop";
    mode("ok");
    run_cycle_soon();

    EXPECT_TRUE(footer().ends_with(" 已拉起")) << footer();
    EXPECT_TRUE(window_->roles()
                    .outcome->toolTip()
                    .section(u'\n', 0, 0)
                    .endsWith(QStringLiteral(" 服务曾停止，已拉起")))
        << window_->roles().outcome->toolTip().toStdString();
    const std::vector<logged_cycle> cycles = logged_cycles(log());
    ASSERT_EQ(cycles.size(), 2u) << log();
    EXPECT_EQ(cycles[1].count, "0") << log();
    EXPECT_EQ(cycles[1].recount, "1") << log();
    EXPECT_EQ(cycles[1].outcome, "服务曾停止，已拉起") << log();
    ASSERT_EQ(notes_.size(), 2u);
    EXPECT_FALSE(notes_[1].is_failure);
    EXPECT_TRUE(notes_[1].summary.contains(QStringLiteral("已恢复（服务曾停止，已拉起）")))
        << notes_[1].summary.toStdString();
    EXPECT_TRUE(master_runs(master_ns_pid())) << "nginx does not run again";
}

// --- the real sudo, wanting a password -----------------------------------------------------------

// The real /usr/bin/sudo under a sudoers rule without NOPASSWD is the oracle: given the same
// password on its stdin through OpenSSH's client, its verdict (and its words) is what the cycle
// must end with. The sandbox password is the test user's, so sudo takes it, except where sudo
// wants root's password (targetpw).
struct sudo_case {
    const char* mode;
    bool oracle_needs_tty;
    const char* outcome;
};

std::ostream& operator<<(std::ostream& os, const sudo_case& c) { return os << c.mode; }

class RealSudo : public GuardOutcomes, public ::testing::WithParamInterface<sudo_case> {
  protected:
    void TearDown() override {
        mode("ok");  // takes the sudoers rule away again
        GuardOutcomes::TearDown();
    }
};

TEST_P(RealSudo, RestartsWithTheTypedPasswordWhereSudoTakesIt) {
    const sudo_case& row = GetParam();
    ensure_nginx_runs();
    mode(row.mode);
    // What sudo says to the catalogue's command as sent, and to the password on its stdin.
    const answer refused = over_openssh(restart_command);
    ASSERT_EQ(refused.status, 1) << refused.err;
    const std::string oracle_prompt = "oracleprompt";
    const std::string retry =
        "printf '%s\\n' " + shell_quote(details_.password) + " | " +
        (row.oracle_needs_tty ? "timeout 10 script -qec " : "sh -c ") +
        shell_quote("sudo -S -p '" + oracle_prompt + "' systemctl restart nginx") +
        (row.oracle_needs_tty ? " /dev/null" : "");
    const answer oracle = over_openssh(retry);
    const bool sudo_takes_it = oracle.status == 0;
    EXPECT_EQ(sudo_takes_it, std::string(row.outcome) == "已重启") << oracle.out << oracle.err;
    const long master_between = master_ns_pid();
    ASSERT_TRUE(master_runs(master_between));
    const std::string calls_before = calls();
    arm_nginx_every_minute();

    run_cycle_soon();

    EXPECT_TRUE(footer().ends_with(std::string(" ") + row.outcome)) << footer() << "\n" << log();
    const std::vector<logged_cycle> cycles = logged_cycles(log());
    ASSERT_EQ(cycles.size(), 1u) << log();
    EXPECT_EQ(cycles[0].outcome, row.outcome) << log();
    const std::string sent = calls().substr(calls_before.size());
    // The catalogue's command first, byte for byte; then sudo -S with this run's own prompt.
    static const std::regex order(
        "^sudo systemctl restart nginx\nsudo -S -p (vornsudo[a-z0-9]+) "
        "systemctl restart nginx\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sent, m, order)) << sent;
    EXPECT_EQ(sent.find(details_.password), std::string::npos) << sent;
    if (sudo_takes_it) {
        EXPECT_EQ(cycles[0].restart_status, "0");
        EXPECT_NE(master_ns_pid(), master_between) << "nginx was not restarted";
        EXPECT_TRUE(master_runs(master_ns_pid()));
    } else {
        EXPECT_EQ(master_ns_pid(), master_between);
        // sudo's own words: the first of the oracle's lines with its prompt taken out (on a
        // terminal they come on stdout, after the password the terminal may have echoed).
        std::string words = row.oracle_needs_tty ? oracle.out : oracle.err;
        for (std::size_t at; (at = words.find(oracle_prompt)) != std::string::npos;) {
            words.erase(at, oracle_prompt.size());
        }
        std::string said;
        std::istringstream lines(words);
        for (std::string l; said.empty() && std::getline(lines, l);) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            if (!l.empty() && l != details_.password) said = l;
        }
        ASSERT_FALSE(said.empty()) << oracle.out << oracle.err;
        EXPECT_EQ(cycles[0].reason, "with the password on sudo's stdin: " + said) << log();
        EXPECT_EQ(cycles[0].reason.find(m[1].str()), std::string::npos) << "prompt in the reason";
    }
}

INSTANTIATE_TEST_SUITE_P(Sandbox, RealSudo,
                         ::testing::Values(sudo_case{"real-sudo", false, "已重启"},
                                           sudo_case{"real-sudo-tty", true, "已重启"},
                                           sudo_case{"real-sudo-root", false, "重启失败"},
                                           sudo_case{"real-sudo-root-tty", true, "重启失败"}),
                         [](const ::testing::TestParamInfo<sudo_case>& info) {
                             std::string name = info.param.mode;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// --- a server's bytes on stderr: kept as sent, shown only as printable text -------------------

// Undoes the log's visible escapes (\xNN a byte, \uNNNN a code point in UTF-8); written apart
// from the escaping, so that together with OpenSSH's copy of stderr it judges the log's text.
std::string unescaped(const std::string& shown) {
    std::string bytes;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown.compare(i, 2, "\\x") == 0 && i + 4 <= shown.size()) {
            bytes += static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else if (shown.compare(i, 2, "\\u") == 0 && i + 6 <= shown.size()) {
            const QString one(
                QChar(static_cast<char16_t>(std::stoi(shown.substr(i + 2, 4), nullptr, 16))));
            bytes += one.toStdString();
            i += 5;
        } else {
            bytes += shown[i];
        }
    }
    return bytes;
}

TEST_F(GuardOutcomes, RestartStderrReachesLogAndAlertAsSentButPrintable) {
    ensure_nginx_runs();
    mode("hostile-stderr");
    const answer oracle = over_openssh(restart_command);
    ASSERT_EQ(oracle.status, 1);
    const std::string sent = first_line(oracle.err);
    ASSERT_NE(sent.find('\0'), std::string::npos) << "the mode should send a zero byte";
    arm_nginx_every_minute();

    run_cycle_soon();

    EXPECT_TRUE(footer().ends_with(" 重启失败")) << footer();
    const std::vector<logged_cycle> cycles = logged_cycles(log());
    ASSERT_EQ(cycles.size(), 1u) << log();
    const std::string& shown = cycles[0].reason;
    // The Chinese stays the UTF-8 the server wrote; nothing else of it is taken as it came.
    EXPECT_TRUE(shown.starts_with("服务失败 ")) << shown;
    EXPECT_EQ(unescaped(shown), sent) << shown;
    for (const char c : shown) {
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << shown;
    }
    EXPECT_EQ(shown.find("\xE2\x80\xAE"), std::string::npos) << "U+202E came through raw";
    // The alert names the cause in Chinese, then the same words as the log.
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_TRUE(notes_[0].body.contains(QStringLiteral(" — 重启命令失败——")))
        << notes_[0].body.toStdString();
    EXPECT_TRUE(notes_[0].body.endsWith(QStringLiteral("。详情：") + QString::fromStdString(shown)))
        << notes_[0].body.toStdString();
}

// --- a check that floods its output for longer than a command may take -----------------------

TEST_F(GuardOutcomes, FloodingCheckEndsTheCycleWithBoundedMemory) {
    ensure_nginx_runs();
    mode("ok");
    arm_nginx_every_minute();
    // One ordinary cycle first, so what every cycle needs (the libraries' state, a worker's
    // stack, a session) is already counted in the idle figure: what grows is the flood's.
    run_cycle_soon();
    ASSERT_TRUE(footer().ends_with(" 已重启")) << footer();
    mode("flood");
    const int restarts_before = count_lines(calls(), restart_command);

    // Peak resident memory during the cycle, two ways: sampled every 50 ms, and the kernel's
    // high-water mark after resetting it.
    const long idle_kib = status_kib("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    std::atomic<bool> sampling{true};
    std::atomic<long> sampled_peak_kib{idle_kib};
    std::thread sampler([&] {
        while (sampling) {
            sampled_peak_kib = std::max(sampled_peak_kib.load(), status_kib("VmRSS"));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const std::chrono::milliseconds took = run_cycle_soon();
    sampling = false;
    sampler.join();
    const long hwm_kib = status_kib("VmHWM");

    const long growth_kib = std::max(sampled_peak_kib.load(), hwm_kib) - idle_kib;
    std::cout << "[ figures  ] flood cycle: " << took.count() << " ms, ended " << footer()
              << "; VmRSS idle " << idle_kib << " KiB, sampled peak " << sampled_peak_kib
              << " KiB, VmHWM " << hwm_kib << " KiB, growth " << growth_kib << " KiB" << std::endl;
    RecordProperty("flood_cycle_ms", static_cast<int>(took.count()));
    RecordProperty("rss_idle_kib", static_cast<int>(idle_kib));
    RecordProperty("rss_sampled_peak_kib", static_cast<int>(sampled_peak_kib.load()));
    RecordProperty("rss_hwm_kib", static_cast<int>(hwm_kib));
    RecordProperty("rss_growth_kib", static_cast<int>(growth_kib));

    const bool bounded_end = footer().ends_with(" 查询超时") || footer().ends_with(" 查询无应答");
    EXPECT_TRUE(bounded_end) << footer();
    const std::vector<logged_cycle> cycles = logged_cycles(log());
    ASSERT_EQ(cycles.size(), 2u) << log();
    EXPECT_EQ(cycles[1].count, "-");
    EXPECT_FALSE(cycles[1].reason.empty());
    EXPECT_EQ(count_lines(calls(), restart_command), restarts_before)
        << "no restart may be sent without an answer";
    ASSERT_GT(idle_kib, 0);
    // What one command may hold: 64 KiB of stdout and of the stderr head, the 64 KiB read
    // buffer, and what libssh has received but not yet handed over, at most one channel window
    // (about 1.2 MiB); the rest is room for the allocator. About 0.4 MiB grow here.
    [[maybe_unused]] constexpr long kept_kib = 3 * 64 + 1250;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks in quarantine (256 MiB by default) with redzones and
    // shadow on top, so every buffer read and dropped adds to RSS until the quarantine is full
    // (about 400 MiB growth here; 8 MiB with quarantine_size_mb=1). The flood sends OpenSSH's
    // client over a gigabyte in 15 s here, so this still tells bounded from unbounded.
    constexpr long bound_kib = (64 + 2 * 256) * 1024;
#elif defined(__SANITIZE_THREAD__)
    // The thread sanitizer's shadow of every heap page touched counts in RSS as well.
    constexpr long bound_kib = 4 * (kept_kib + 512);
#else
    constexpr long bound_kib = kept_kib + 512;
#endif
    EXPECT_LT(growth_kib, bound_kib) << "output kept from a flood must stay bounded";
    // The flood stays while the sandbox's timeout runs (30 s); what the cycle waited is bounded
    // by the poll's budget plus one command's bound, with room for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(45));
}

}  // namespace
