#include "ssh/ssh_library.h"

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/platform.h"
#include "ssh/connection_test.h"
#include "ssh/remote_command.h"
#include "support/sandbox_details.h"
#include "ui_main_window.h"

#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ssh = vorn::ssh;
using vorn::test::sandbox_details;
using clock_type = std::chrono::steady_clock;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A port on 127.0.0.1 that nobody listens on (just released by us).
int closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// A second sshd of our own next to the shared one, for cases that stop it or change how it
// authenticates. Uses the same test user and password.
class private_sandbox {
  public:
    explicit private_sandbox(const std::string& env) {
        const std::string cmd = env + " VORN_SANDBOX_NGINX=0 " VORN_SANDBOX_SCRIPT " start '" +
                                dir_.path().toStdString() + "' >/dev/null";
        if (std::system(cmd.c_str()) == 0) {
            details_ = vorn::test::read_sandbox_details(dir_.path().toStdString() + "/details.env");
        }
    }
    ~private_sandbox() { stop(); }
    void stop() {
        const std::string cmd =
            VORN_SANDBOX_SCRIPT " stop '" + dir_.path().toStdString() + "' >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    const std::optional<sandbox_details>& details() const { return details_; }

  private:
    QTemporaryDir dir_;
    std::optional<sandbox_details> details_;
};

// Every test gets an empty HOME, so the layer's known_hosts is ours and the real one is
// never touched.
class SshServer : public ::testing::Test {
  protected:
    void SetUp() override {
        auto d = vorn::test::read_sandbox_details();
        if (!d) {
            std::cerr << "\n*** SKIPPED: no sandbox server (run ctest as root so "
                         "scripts/ssh_sandbox.sh can start it) ***\n\n";
            GTEST_SKIP() << "no sandbox server: the end-to-end tests need root";
        }
        server = *d;
        ASSERT_TRUE(home.isValid());
        if (const char* old = std::getenv("HOME")) old_home = old;
        setenv("HOME", home.path().toUtf8().constData(), 1);
        ssh::ssh_init(0);
    }
    void TearDown() override {
        if (old_home) setenv("HOME", old_home->c_str(), 1);
    }

    std::string known_hosts() const { return home.path().toStdString() + "/.ssh/known_hosts"; }

    std::int32_t open_server(const std::string& password) {
        return ssh::ssh_open(server.host.c_str(), server.port, server.user.c_str(),
                             password.c_str());
    }

    sandbox_details server;
    QTemporaryDir home;
    std::optional<std::string> old_home;
};

TEST_F(SshServer, OpensRecordsTheHostKeyAndRunsCommands) {
    const std::int32_t s = open_server(server.password);
    ASSERT_GT(s, 0);
    struct stat info {};
    ASSERT_EQ(stat((home.path().toStdString() + "/.ssh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_NE(read_file(known_hosts()).find("[127.0.0.1]:" + std::to_string(server.port)),
              std::string::npos);

    struct row {
        const char* command;
        std::string output;
        std::int32_t status;
    };
    const row rows[] = {
        {"echo hi", "hi\n", 0},
        {"echo out; echo err >&2", "out\n", 0},
        {"exit 3", "", 3},
        {"printf 'ab\\0cd'", "ab", 0},  // a C text: ends at the first zero byte
        {"head -c 3000000 /dev/zero >&2; echo after-stderr", "after-stderr\n", 0},
        {"echo \"$PATH\" | cut -d: -f1", server.dir + "/bin\n", 0},
    };
    for (const row& r : rows) {
        std::int32_t status = -100;
        const char* out = ssh::ssh_channel_exec(s, r.command, &status);
        ASSERT_NE(out, nullptr) << r.command;
        EXPECT_EQ(std::string(out), r.output) << r.command;
        EXPECT_EQ(status, r.status) << r.command;
    }
    ssh::ssh_close(s, nullptr);
    ssh::ssh_close(s, nullptr);  // a second close is ignored
    EXPECT_EQ(ssh::ssh_channel_exec(s, "echo hi", nullptr), nullptr);
}

TEST_F(SshServer, MegabytesOfOutputArriveWhole) {
    const std::int32_t s = open_server(server.password);
    ASSERT_GT(s, 0);
    const auto start = clock_type::now();
    const char* out = ssh::ssh_channel_exec(s, "head -c 5000000 /dev/zero | tr '\\0' a", nullptr);
    std::cout << "5 MB of output read in " << seconds_since(start) << " s\n";
    ASSERT_NE(out, nullptr);
    const std::string text(out);
    EXPECT_EQ(text.size(), 5000000u);
    EXPECT_EQ(text.find_first_not_of('a'), std::string::npos);
    ssh::ssh_close(s, nullptr);
}

TEST_F(SshServer, RemoteCommandConvertsServerOutput) {
    const std::int32_t s = open_server(server.password);
    ASSERT_GT(s, 0);
    EXPECT_EQ(vorn::run_remote_command(s, "printf '\\xe4\\xb8\\xad\\xe6\\x96\\x87\\n'"),
              "\xD6\xD0\xCE\xC4\n");
    EXPECT_EQ(vorn::run_remote_command(s, "printf '\\xff\\xfe'"), "??");
    const std::string count = vorn::run_remote_command(
        s, "ps aux | grep 'nginx: master process' | grep -v 'grep' | wc -l");
    ASSERT_FALSE(count.empty());
    EXPECT_EQ(count.back(), '\n');
    EXPECT_GE(std::atoi(count.c_str()), 1) << "the sandbox nginx master should be counted";
    ssh::ssh_close(s, nullptr);
}

TEST_F(SshServer, RefusedOpensReturnNoSession) {
    struct row {
        const char* name;
        std::string host;
        int port;
        std::string user;
        std::string password;
    };
    const row rows[] = {
        {"wrong password", server.host, server.port, server.user, server.password + "x"},
        {"empty password", server.host, server.port, server.user, ""},
        {"user with a leading blank", server.host, server.port, " " + server.user, server.password},
        {"unknown user", server.host, server.port, "nobody-here", server.password},
        {"closed port", server.host, closed_port(), server.user, server.password},
        {"port 0", server.host, 0, server.user, server.password},
        {"port 70000", server.host, 70000, server.user, server.password},
        {"unresolvable host", "no-such-host.invalid", server.port, server.user, server.password},
    };
    for (const row& r : rows) {
        const auto start = clock_type::now();
        EXPECT_LE(ssh::ssh_open(r.host.c_str(), r.port, r.user.c_str(), r.password.c_str()), 0)
            << r.name;
        std::cout << r.name << ": refused after " << seconds_since(start) << " s\n";
    }
}

TEST_F(SshServer, ChangedOrOtherHostKeyIsRefusedAndNotOverwritten) {
    const std::string entry = "[127.0.0.1]:" + std::to_string(server.port);
    const std::string recorded_keys[] = {
        // another ed25519 key: the server's key changed since the first visit
        entry +
            " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICiVPUqG5zg+4v9wc02cPBqim5nNn8HVMACFZjQ0TaTw\n",
        // only a key of another type is on record
        entry +
            " ssh-rsa "
            "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDODVItju6bt6D0Qi2XRfKIPfouwwAB0o5YttmvYKJ/"
            "gb9JxUbWEAGJ7BWzMpFHTr9xiLyoF5nE6WQq+67T5PlcY4sg23IdeANe8omdO+V0hhHqARI/"
            "VqhZpBHzNTG7OaHoVTEOfkQpPsYzUz9y3NdVDH7WaPkvd9eLcDuRx0AjPw==\n",
    };
    // First visit records the real key.
    const std::int32_t first = open_server(server.password);
    ASSERT_GT(first, 0);
    ssh::ssh_close(first, nullptr);
    const std::string real_record = read_file(known_hosts());
    ASSERT_NE(real_record.find(entry), std::string::npos);

    for (const std::string& recorded : recorded_keys) {
        std::ofstream(known_hosts(), std::ios::trunc) << recorded;
        EXPECT_LE(open_server(server.password), 0) << recorded;
        EXPECT_EQ(read_file(known_hosts()), recorded);
    }
    // With the real key back on record the server is accepted again.
    std::ofstream(known_hosts(), std::ios::trunc) << real_record;
    const std::int32_t again = open_server(server.password);
    EXPECT_GT(again, 0);
    ssh::ssh_close(again, nullptr);
}

TEST_F(SshServer, SilentListenerDoesNotHangTheCaller) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);  // the kernel completes the handshake; nobody ever speaks
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    const auto start = clock_type::now();
    const std::int32_t s = ssh::ssh_open("127.0.0.1", ntohs(addr.sin_port), server.user.c_str(),
                                         server.password.c_str());
    const double elapsed = seconds_since(start);
    close(fd);
    std::cout << "silent listener: open gave up after " << elapsed << " s\n";
    EXPECT_LE(s, 0);
    EXPECT_LT(elapsed, 20.0) << "hang guard only";
}

TEST_F(SshServer, CommandThatNeverEndsGivesUpAndLeavesTheSessionUsable) {
    const std::int32_t s = open_server(server.password);
    ASSERT_GT(s, 0);
    const auto start = clock_type::now();
    EXPECT_EQ(ssh::ssh_channel_exec(s, "echo partial; sleep 60", nullptr), nullptr);
    const double elapsed = seconds_since(start);
    std::cout << "endless command: gave up after " << elapsed << " s\n";
    EXPECT_LT(elapsed, 30.0) << "hang guard only";
    const char* out = ssh::ssh_channel_exec(s, "echo still-here", nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "still-here\n");
    ssh::ssh_close(s, nullptr);
}

TEST_F(SshServer, ServerStoppedBetweenCommands) {
    private_sandbox own("");
    ASSERT_TRUE(own.details()) << "private sshd did not start";
    const std::int32_t s = ssh::ssh_open(own.details()->host.c_str(), own.details()->port,
                                         server.user.c_str(), server.password.c_str());
    ASSERT_GT(s, 0);
    const char* first = ssh::ssh_channel_exec(s, "echo one", nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "one\n");
    own.stop();
    EXPECT_EQ(ssh::ssh_channel_exec(s, "echo two", nullptr), nullptr);
    EXPECT_EQ(vorn::run_remote_command(s, "echo three"), "");
    ssh::ssh_close(s, nullptr);
}

TEST_F(SshServer, KeyboardInteractiveIsAnsweredWithThePassword) {
    private_sandbox own("VORN_SANDBOX_KBDINT=1");
    ASSERT_TRUE(own.details()) << "private sshd did not start";
    const auto& d = *own.details();
    EXPECT_LE(ssh::ssh_open(d.host.c_str(), d.port, d.user.c_str(), "wrong"), 0);
    const std::int32_t s =
        ssh::ssh_open(d.host.c_str(), d.port, d.user.c_str(), server.password.c_str());
    ASSERT_GT(s, 0);
    const char* out = ssh::ssh_channel_exec(s, "echo kbd", nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "kbd\n");
    ssh::ssh_close(s, nullptr);
}

TEST_F(SshServer, TwoSessionsOnTwoThreadsAtOnce) {
    std::vector<std::string> results(2);
    std::vector<std::int32_t> handles(2, 0);
    auto work = [&](int n) {
        const std::int32_t s = open_server(server.password);
        handles[n] = s;
        if (s <= 0) return;
        for (int i = 0; i < 3; ++i) {
            const std::string cmd =
                "sleep 0.2; echo t" + std::to_string(n) + "-" + std::to_string(i);
            const char* out = ssh::ssh_channel_exec(s, cmd.c_str(), nullptr);
            results[n] += out != nullptr ? out : "<null>\n";
        }
        ssh::ssh_close(s, nullptr);
    };
    std::thread a(work, 0);
    std::thread b(work, 1);
    a.join();
    b.join();
    EXPECT_GT(handles[0], 0);
    EXPECT_GT(handles[1], 0);
    EXPECT_NE(handles[0], handles[1]);
    EXPECT_EQ(results[0], "t0-0\nt0-1\nt0-2\n");
    EXPECT_EQ(results[1], "t1-0\nt1-1\nt1-2\n");
}

TEST_F(SshServer, ConnectButtonAgainstTheRealServer) {
    QTemporaryDir program_dir;
    std::vector<QString> boxes;
    std::vector<std::int32_t> closes;
    vorn::platform().program_directory = [&] { return program_dir.path(); };
    vorn::platform().message_box = [&](const QString& text) { boxes.push_back(text); };
    vorn::ssh_api().close = [&](std::int32_t handle, const char* text) {
        closes.push_back(handle);
        return ssh::ssh_close(handle, text);
    };
    {
        vorn::main_window window;
        auto& ui = window.controls();
        ui.编辑框1->setText(QString::fromStdString(server.host));
        ui.编辑框2->setText(QString::number(server.port));
        ui.编辑框3->setText(QString::fromStdString(server.user));
        ui.编辑框4->setText(QString::fromStdString(server.password));
        QTest::mouseClick(ui.按钮1, Qt::LeftButton);
    }
    vorn::reset_ssh_api();
    vorn::reset_platform();
    EXPECT_EQ(boxes, std::vector<QString>{QStringLiteral("SSH连接成功")});
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0], vorn::state().session.load());
    EXPECT_GT(closes[0], 0);
}

}  // namespace
