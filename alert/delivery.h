#pragma once

#include "alert/alert.h"
#include "alert/answer.h"
#include "alert/channel.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vorn {

struct delivery_options {
    // The longest one attempt may take, connecting and resolving included.
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    // A PEM file of certificate authorities to trust instead of the system's store; empty for
    // the system's store. Tests hand in their own authority here.
    std::string ca_file;
    // Unix time in milliseconds, for the robots' signature timestamps and the mail's Date;
    // empty for the system clock.
    std::function<std::int64_t()> now_ms;
};

struct delivery_result {
    bool delivered = false;
    // The service's own answer, or why there was none, on one line: what the test button
    // shows. Never holds a secret.
    std::string answer;
    // The log line for this attempt, naming the channel and the alert. Never holds a secret.
    std::string line;
    // How it ended, and the service's or the library's own words once (one line, never a
    // secret), for operator_reason.
    delivery_cause cause = delivery_cause::transfer_failed;
    std::string detail;
    std::optional<channel_fault> fault;  // with unusable_channel
};

// Sends `a` once through `c` and waits for the answer, at most options.timeout; call it on a
// thread that may wait. TLS is verified (peer and name), no redirect is followed, at most
// answer_limit bytes of an answer are read, http:// reaches only this machine, and smtp://
// must switch to TLS before the login. Thread-safe.
delivery_result deliver(const alert& a, const channel& c, const delivery_options& options = {});

}  // namespace vorn
