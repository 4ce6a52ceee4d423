// Where the typed password goes when the server's real sudo wants one, against the sandbox sshd
// (keys and passwords) and the real /usr/bin/sudo (restart mode real-sudo, whose shim records
// what sudo reads on its stdin). The field is the login password and also the passphrase of the
// encrypted key: after a key login it must not reach the server unless the guard says it is also
// the sudo password. The real window and SSH layer; the sandbox in a PID namespace of its own.

#include "support/files.h"
#include "support/sandbox_server.h"
#include "support/sandbox_window_fixture.h"
#include "support/temp_dir.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

using vorn::test::count_lines;
using vorn::test::read_file;
using vorn::test::shell_quote;
namespace fs = std::filesystem;

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class SudoPassword : public vorn::test::sandbox_window_fixture {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0 || !vorn::test::sandbox_server::namespaces_work()) return;
        server_ = std::make_unique<vorn::test::sandbox_server>(
            vorn::test::sandbox_options{.env = "VORN_SANDBOX_KEYS=1", .pid_namespace = true});
        keys_ = std::make_unique<vorn::test::temp_dir>();
        if (server_->details() && server_->run("client-keys", shell_quote(keys_->path())) != 0) {
            server_.reset();
        }
    }
    static void TearDownTestSuite() {
        server_.reset();
        keys_.reset();
    }

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "SKIPPED: the sandbox server needs root";
        if (!server_ && !vorn::test::sandbox_server::namespaces_work()) {
            GTEST_SKIP() << "SKIPPED: this machine refuses a PID namespace (unshare --pid)";
        }
        ASSERT_TRUE(server_ && server_->details()) << "the private sandbox did not start";
        details_ = *server_->details();
    }

    void TearDown() override {
        close_window();
        if (server_) server_->run("restart-mode", "ok");  // takes the sudoers rule away again
    }

    static inline std::unique_ptr<vorn::test::sandbox_server> server_;
    static inline std::unique_ptr<vorn::test::temp_dir> keys_;
    vorn::test::sandbox_details details_;
};

TEST_F(SudoPassword, ReachesSudoOnlyAfterAPasswordLoginOrWhereTheGuardAllowsIt) {
    struct row {
        const char* name;
        bool key;      // HOME holds the key encrypted with the typed password
        bool allowed;  // the guard's sudo 密码 choice
        const char* outcome;
        bool sudo_reads_it;
    };
    const row rows[] = {
        {"password login", false, false, "已重启", true},
        {"key login", true, false, "重启失败", false},
        {"key login, the guard says it is also the sudo password", true, true, "已重启", true},
    };
    const std::string sshd_log = details_.dir + "/sshd.log";
    const std::string stdin_log = details_.dir + "/sudo-stdin.log";
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        vorn::test::temp_dir home;
        fs::create_directories(home.path() + "/.ssh");
        chmod((home.path() + "/.ssh").c_str(), 0700);
        if (r.key) {
            fs::copy_file(keys_->path() + "/encrypted_ed25519", home.path() + "/.ssh/id_ed25519");
            chmod((home.path() + "/.ssh/id_ed25519").c_str(), 0600);
        }
        vorn::test::scoped_home as_home(home.path());
        ASSERT_EQ(server_->run("restart-mode", "real-sudo"), 0);
        const std::string calls_before = read_file(details_.calls_log);
        const std::string read_before = read_file(stdin_log);
        const int keys_before = count_of(read_file(sshd_log), "Accepted publickey for ");
        const int passwords_before = count_of(read_file(sshd_log), "Accepted password for ");

        open_window(details_);
        window_->guard().set_password_for_sudo(r.allowed);
        arm_nginx_every_minute();
        start_cycle_soon();
        ASSERT_TRUE(wait_cycle_end(60000)) << "the cycle did not end";

        const std::string footer = window_->roles().outcome->text().toStdString();
        EXPECT_TRUE(footer.ends_with(std::string(" ") + r.outcome)) << footer;
        const std::string log_path = close_window();
        const std::string log = read_file(log_path);
        // The login went the way the row says, as the server saw it.
        const std::string seen = read_file(sshd_log);
        EXPECT_EQ(count_of(seen, "Accepted publickey for "), keys_before + (r.key ? 1 : 0));
        EXPECT_EQ(count_of(seen, "Accepted password for "), passwords_before + (r.key ? 0 : 1));

        const std::string sent = read_file(details_.calls_log).substr(calls_before.size());
        const std::string read = read_file(stdin_log).substr(read_before.size());
        EXPECT_EQ(count_lines(sent, "sudo systemctl restart nginx"), 1) << sent;
        if (r.sudo_reads_it) {
            EXPECT_EQ(read, details_.password + "\n");
            EXPECT_NE(sent.find("sudo -S -p "), std::string::npos) << sent;
        } else {
            // No retry at all: sudo never read a byte, and the log says why and where to allow it.
            EXPECT_EQ(read, "");
            EXPECT_EQ(sent.find("sudo -S"), std::string::npos) << sent;
            EXPECT_NE(log.find("reason: sudo wants a password"), std::string::npos) << log;
            EXPECT_NE(log.find("sudo 密码…"), std::string::npos) << log;
        }
        EXPECT_EQ(log.find(details_.password), std::string::npos) << "the password is logged";
    }
}

}  // namespace
