#pragma once

// An HTTP(S) request from this machine, for the checks that judge a service by what its users
// see. libcurl; TLS certificates and host names verified, no redirect followed, one time limit
// for the whole request.

#include "guard/checks.h"

#include <string>

namespace vorn {

// GET `url` within `time_limit_s` seconds; the answer's status and first bytes.
http_fetch_answer fetch_url(const std::string& url, int time_limit_s);

// `url` with a user name, password or query values replaced by "***", for the log.
std::string url_for_log(const std::string& url);

}  // namespace vorn
