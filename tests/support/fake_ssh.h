#pragma once

// A scripted SSH server and a clock that only moves when told to (a pause of 1000 ms moves it
// one second), so guard cycles run without waiting. Every call is logged in order.

#include "guard/date_time.h"
#include "guard/guard_cycle.h"
#include "ssh/session.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorn::testing {

// 2026-12-13 at the given time of day.
inline date_time at(int hour, int minute, int second = 0) {
    using namespace std::chrono;
    const sys_seconds t =
        sys_days{year{2026} / December / 13} + hours{hour} + minutes{minute} + seconds{second};
    return t.time_since_epoch().count();
}

struct fake_server {
    std::mutex mutex;
    std::condition_variable released;
    std::vector<std::string> log;
    std::atomic<date_time> clock{0};

    ssh::failure open_failure = ssh::failure::none;
    std::string open_detail = "Connection refused";  // what the library says of a failed open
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
    std::int64_t seconds_per_exec = 0;  // how far the clock moves during one command
    bool hold_open = false;             // blocks the open until release_open()
    std::string open_notice;            // what a successful open notes for the log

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
        ssh::command_result r;
        if (command.rfind("sudo ", 0) == 0) {
            r.exit_status = server_->restart_status;
            r.error_head = server_->restart_error;
            r.error_line = server_->restart_error.substr(0, server_->restart_error.find('\n'));
            return r;
        }
        std::optional<std::string> answer = std::string("1\n");
        if (!server_->check_answers.empty()) {
            answer = server_->check_answers.front();
            server_->check_answers.pop_front();
        }
        if (!answer) {
            r.why = ssh::failure::connection_lost;
            r.detail = "Socket error: disconnected";
            return r;
        }
        r.out = *answer;
        r.exit_status = 0;
        return r;
    }

    ssh::command_result channel_exec(const std::string& command,
                                     const ssh::exec_input& input) override {
        std::lock_guard lock(server_->mutex);
        server_->log.push_back("exec " + command + (input.want_pty ? " (on a terminal)" : ""));
        server_->inputs.push_back(input);
        server_->clock += server_->seconds_per_exec;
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

  private:
    std::shared_ptr<fake_server> server_;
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
            return r;
        }
        r.opened = std::make_unique<fake_session>(server);
        r.notice = server->open_notice;
        return r;
    };
    return seams;
}

}  // namespace vorn::testing
