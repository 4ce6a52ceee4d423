#pragma once

// A scripted SSH server and a clock that only moves when told to (a pause of 1000 ms moves it
// one second), so guard cycles run without waiting. Every call is logged in order.

#include "guard/date_time.h"
#include "guard/guard_cycle.h"
#include "ssh/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

// 2026-12-13 at the given time of day.
inline date_time at(int hour, int minute, int second = 0) {
    using namespace std::chrono;
    const sys_seconds t =
        sys_days{year{2026} / December / 13} + hours{hour} + minutes{minute} + seconds{second};
    return t.time_since_epoch().count();
}

// Where a scripted connection loss falls in one command: before the server got it (nothing ran)
// or after (it ran, but its answer never came back).
enum class lost { before_sent, after_sent };

struct fake_server {
    std::mutex mutex;
    std::condition_variable released;
    std::vector<std::string> log;
    std::atomic<date_time> clock{0};

    ssh::failure open_failure = ssh::failure::none;
    std::string open_detail = "Connection refused";  // what the library says of a failed open
    ssh::login_refusal open_refusal = ssh::login_refusal::none;  // with auth_failed: which way
    // Answers to the check command, one per call (the recount after a restart included); once
    // used up, "1\n". nullopt is a command that failed on the way (connection lost).
    std::deque<std::optional<std::string>> check_answers;
    std::optional<int> restart_status = 0;  // nullopt: the server sent no exit status
    std::string restart_error;              // the restart's stderr
    // The restart once more through `sudo -S`: its exit status and its words, where "{prompt}"
    // stands for the prompt its command line names (stderr, or stdout on a terminal); and the
    // stdin each such command was given.
    std::optional<int> retry_status = 0;
    std::string retry_words;
    std::vector<ssh::exec_input> inputs;
    // What `systemctl is-active` prints and its exit status (systemd: 0 only while active).
    std::string state_word = "active\n";
    std::optional<int> state_status = 0;
    std::int64_t seconds_per_exec = 0;  // how far the clock moves during one command
    bool hold_open = false;             // blocks the open until release_open()
    bool cut = false;                   // every connection made so far is gone on the server
    std::string open_notice;            // what a successful open notes for the log
    // How a successful open says the login was accepted.
    ssh::login_method accepted_by = ssh::login_method::password;
    // Per session, by command number (1: the first command of the session): the connection
    // breaks there, and every later command of that session fails the same way.
    std::map<int, lost> losses;
    int restarts_run = 0;  // restarts that reached the server
    // Answers to the checks' one command (guard/checks.h), one per pass; once used up, the
    // command ends without a line. And an operator's own restart command, answered like sudo's.
    std::deque<std::string> checks_answers;
    // Once checks_answers is used up, and when set: the answer to a pass, told from the server as
    // it stands (its clock, the restarts that reached it). Called with the mutex held.
    std::function<std::string(const fake_server&)> checks_by_state;
    std::string own_restart;
    // What systemctl says to the unit list and to `systemctl cat` of a unit it does not know.
    std::string unit_list;
    std::vector<std::string> known_units;
    // What the server prints to the question for a unit's status and journal (guard/watch.h).
    std::string evidence_answer;
    // Answers to the requests made from here, one per request (once used up, no answer), and
    // the requests as "URL LIMIT".
    std::deque<http_fetch_answer> fetch_answers;
    std::vector<std::string> fetched;

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return log;
    }
    void clear() {
        std::lock_guard lock(mutex);
        log.clear();
    }
    void release_open() {
        {
            std::lock_guard lock(mutex);
            hold_open = false;
        }
        released.notify_all();
    }
};

class fake_session : public ssh::session {
  public:
    explicit fake_session(std::shared_ptr<fake_server> server) : server_(std::move(server)) {}
    ~fake_session() override {
        std::lock_guard lock(server_->mutex);
        server_->log.push_back("close");
    }
    ssh::command_result channel_exec(const std::string& command) override {
        std::lock_guard lock(server_->mutex);
        server_->log.push_back("exec " + command);
        server_->clock += server_->seconds_per_exec;
        if (connection_breaks(command, nullptr)) return lost_connection();
        return answer(command);
    }

    bool still_open() override {
        std::lock_guard lock(server_->mutex);
        server_->log.push_back("probe");
        return connected_ && !server_->cut;
    }

    ssh::command_result channel_exec(const std::string& command,
                                     const ssh::exec_input& input) override {
        std::lock_guard lock(server_->mutex);
        server_->log.push_back("exec " + command + (input.want_pty ? " (on a terminal)" : ""));
        server_->inputs.push_back(input);
        server_->clock += server_->seconds_per_exec;
        if (connection_breaks(command, &input)) return lost_connection();
        return answer_retry(command, input);
    }

  private:
    // Counts the command; true when the connection is (or now goes) down for it. A loss after
    // the command was sent lets the server run it first. The caller holds the server's mutex.
    bool connection_breaks(const std::string& command, const ssh::exec_input* input) {
        ++commands_;
        if (const auto loss = server_->losses.find(commands_); loss != server_->losses.end()) {
            if (loss->second == lost::after_sent) {
                if (input != nullptr) {
                    answer_retry(command, *input);
                } else {
                    answer(command);
                }
            }
            connected_ = false;
        }
        return !connected_;
    }

    static ssh::command_result lost_connection() {
        ssh::command_result r;
        r.why = ssh::failure::connection_lost;
        r.detail = "Socket error: disconnected";
        return r;
    }

    // The server's side of one command; the caller holds the server's mutex.
    ssh::command_result answer(const std::string& command) {
        ssh::command_result r;
        if (command.find("vorn-checks-done") != std::string::npos) {
            r.exit_status = 0;
            if (!server_->checks_answers.empty()) {
                r.out = server_->checks_answers.front();
                server_->checks_answers.pop_front();
            } else if (server_->checks_by_state) {
                r.out = server_->checks_by_state(*server_);
            }
            return r;
        }
        if (command.find("vorn-evidence-end") != std::string::npos) {
            r.out = server_->evidence_answer;
            r.exit_status = 0;
            return r;
        }
        if (command.find("systemctl list-units") != std::string::npos) {
            r.out = server_->unit_list;
            r.exit_status = 0;
            return r;
        }
        if (command.find("systemctl cat -- ") != std::string::npos) {
            const bool known =
                std::any_of(server_->known_units.begin(), server_->known_units.end(),
                            [&](const std::string& u) {
                                return command.find("'" + u + "'") != std::string::npos;
                            });
            r.exit_status = known ? 0 : 1;
            if (!known) {
                const auto from = command.find("-- '") + 4;
                r.error_line = "No files found for " +
                               command.substr(from, command.find('\'', from) - from) + ".";
                r.error_head = r.error_line + "\n";
            }
            return r;
        }
        if (command.rfind("sudo ", 0) == 0 ||
            (!server_->own_restart.empty() && command == server_->own_restart)) {
            ++server_->restarts_run;
            r.exit_status = server_->restart_status;
            r.error_head = server_->restart_error;
            r.error_line = server_->restart_error.substr(0, server_->restart_error.find('\n'));
            return r;
        }
        if (command.find("systemctl is-active") != std::string::npos) {
            r.out = server_->state_word;
            r.exit_status = server_->state_status;
            return r;
        }
        std::optional<std::string> reply = std::string("1\n");
        if (!server_->check_answers.empty()) {
            reply = server_->check_answers.front();
            server_->check_answers.pop_front();
        }
        if (!reply) return lost_connection();
        r.out = *reply;
        r.exit_status = 0;
        return r;
    }

    // The restart once more through `sudo -S`; the caller holds the server's mutex.
    ssh::command_result answer_retry(const std::string& command, const ssh::exec_input& input) {
        ++server_->restarts_run;
        const std::string quote = "-p '";
        const auto from = command.find(quote);
        const std::string prompt =
            from == std::string::npos
                ? std::string()
                : command.substr(from + quote.size(),
                                 command.find('\'', from + quote.size()) - from - quote.size());
        std::string words = server_->retry_words;
        for (std::size_t at; (at = words.find("{prompt}")) != std::string::npos;) {
            words.replace(at, 8, prompt);
        }
        ssh::command_result r;
        r.exit_status = server_->retry_status;
        (input.want_pty ? r.out : r.error_head) = words;
        if (!input.want_pty) r.error_line = words.substr(0, words.find('\n'));
        return r;
    }

    std::shared_ptr<fake_server> server_;
    int commands_ = 0;
    bool connected_ = true;
};

// The seams a cycle runs on, all backed by `server`.
inline cycle_seams fake_seams(const std::shared_ptr<fake_server>& server) {
    cycle_seams seams;
    seams.now = [server] { return server->clock.load(); };
    seams.pause = [server](int ms) {
        {
            std::lock_guard lock(server->mutex);
            server->log.push_back("pause " + std::to_string(ms));
        }
        server->clock += ms / 1000;
    };
    seams.open = [server](const ssh::endpoint& where) {
        std::unique_lock lock(server->mutex);
        server->log.push_back("open " + where.host + ":" + std::to_string(where.port) + " " +
                              where.user + " " + where.password);
        server->released.wait(lock, [&] { return !server->hold_open; });
        ssh::open_result r;
        if (server->open_failure != ssh::failure::none) {
            r.why = server->open_failure;
            r.detail = server->open_detail;
            r.refusal = server->open_refusal;
            return r;
        }
        r.opened = std::make_unique<fake_session>(server);
        r.notice = server->open_notice;
        r.accepted_by = server->accepted_by;
        return r;
    };
    seams.fetch = [server](const std::string& url, int time_limit_s) {
        std::lock_guard lock(server->mutex);
        server->fetched.push_back(url + " " + std::to_string(time_limit_s));
        http_fetch_answer a;
        a.error = "Connection refused";
        if (!server->fetch_answers.empty()) {
            a = server->fetch_answers.front();
            server->fetch_answers.pop_front();
        }
        return a;
    };
    return seams;
}

}  // namespace vorn::test
