/*
 * Performs one GET with libcurl for the checks that judge a service from this desktop, and masks
 * credentials in URLs before they reach the log. fetch_url sets every option through one lambda
 * and keeps at most http_fetch_body_bytes of the body through keep_body while still reading the
 * rest. It returns a status and body only for a completed exchange with a code from 100 to 599. On
 * any other ending it fills error with libcurl's words, with the URL and its user part blotted
 * out. url_for_log works on its own, hiding the user part and every query value.
 */
#include "guard/http_fetch.h"

#include "guard/printable_text.h"

#include <curl/curl.h>

#include <memory>

namespace vorn {
namespace {

// Lets unique_ptr call curl_easy_cleanup on the handle on every return path of fetch_url, the
// early ones included.
struct easy_deleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

struct body_sink {
    std::string body;
};

// libcurl's write callback, called any number of times per answer with size*count bytes each time.
// It appends only up to the cap: with a cap of 1000 and 900 kept, a 300-byte chunk adds 100. It
// still returns n, because returning less would make libcurl end the transfer with a write error.
size_t keep_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<body_sink*>(user);
    const size_t n = size * count;
    if (sink->body.size() < http_fetch_body_bytes) {
        sink->body.append(data, std::min(n, http_fetch_body_bytes - sink->body.size()));
    }
    return n;  // the rest is read and dropped, so the whole answer's time is measured
}

// Every occurrence of `secret` in `text` as "***".
void blot(std::string& text, const std::string& secret) {
    if (secret.empty()) return;
    // Advancing by 3, the length of "***", resumes the search just past the mask, so a secret
    // found again inside the inserted "***" (such as "*") is not replaced over and over.
    for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += 3) {
        text.replace(at, secret.size(), "***");
    }
}

}  // namespace

std::string url_for_log(const std::string& url) {
    std::string out = url;
    const std::size_t scheme = out.find("://");
    if (scheme == std::string::npos) return out;
    const std::size_t host_start = scheme + 3;
    const std::size_t host_end = std::min(out.find_first_of("/?#", host_start), out.size());
    const std::size_t at = out.rfind('@', host_end);
    if (at != std::string::npos && at >= host_start) {
        out.replace(host_start, at - host_start, "***");
    }
    // The query is rebuilt pair by pair up to the '#', and the fragment after it is left in place.
    const std::size_t query = out.find('?');
    if (query != std::string::npos) {
        const std::size_t fragment = std::min(out.find('#', query), out.size());
        std::string shown = "?";
        std::size_t i = query + 1;
        while (i < fragment) {
            const std::size_t amp = std::min(out.find('&', i), fragment);
            const std::string pair = out.substr(i, amp - i);
            const std::size_t eq = pair.find('=');
            if (shown.size() > 1) shown += '&';
            shown += eq == std::string::npos ? pair : pair.substr(0, eq + 1) + "***";
            i = amp + 1;
        }
        out.replace(query, fragment - query, shown);
    }
    return out;
}

http_fetch_answer fetch_url(const std::string& url, int time_limit_s) {
    http_fetch_answer answer;
    const std::unique_ptr<CURL, easy_deleter> h(curl_easy_init());
    if (!h) {
        answer.error = "libcurl could not start a request";
        return answer;
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    body_sink sink;
    // One limit serves both the connect phase and the whole transfer: 10 s becomes 10000 ms for
    // each, so connecting alone can use it all.
    const long limit_ms = static_cast<long>(time_limit_s) * 1000;
    bool set_up = true;
    // Each setopt result is folded into set_up. Once one fails, && skips the later setopt calls,
    // and the request is abandoned below.
    const auto set = [&](CURLoption option, auto value) {
        set_up = set_up && curl_easy_setopt(h.get(), option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_TIMEOUT_MS, limit_ms);
    set(CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_USERAGENT, "vorn-guard");
    set(CURLOPT_WRITEFUNCTION, keep_body);
    set(CURLOPT_WRITEDATA, &sink);
    if (!set_up) {
        answer.error = "libcurl refused the request's options";
        return answer;
    }
    // Time and status are read whatever the outcome, so latency is reported for failures too.
    // CURLINFO_TOTAL_TIME_T is in microseconds: 1234567 becomes 1234 ms.
    const CURLcode done = curl_easy_perform(h.get());
    curl_off_t total_us = 0;
    curl_easy_getinfo(h.get(), CURLINFO_TOTAL_TIME_T, &total_us);
    answer.latency_ms = static_cast<int>(total_us / 1000);
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    // A transfer that completed with a code outside 100..599, such as 0 when no HTTP answer came,
    // counts as failed, and its body is dropped.
    if (done == CURLE_OK && status >= 100 && status <= 599) {
        answer.status = static_cast<int>(status);
        answer.body = std::move(sink.body);
        return answer;
    }
    answer.timed_out = done == CURLE_OPERATION_TIMEDOUT;
    // The error buffer holds libcurl's specific message when it wrote one; otherwise the generic
    // text for the code is used.
    std::string said = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(done);
    // libcurl names hosts, not credentials, in its words; this keeps it so should one slip in.
    blot(said, url);
    // The user part between "://" and the first '@' is also blotted on its own, in case the words
    // repeat it without the rest of the URL.
    const std::size_t scheme = url.find("://");
    const std::size_t at = url.find('@');
    if (scheme != std::string::npos && at != std::string::npos && at > scheme) {
        blot(said, url.substr(scheme + 3, at - scheme - 3));
    }
    // Passed through printable_text with a limit of 200 before it is stored.
    answer.error = printable_text(said, 200);
    return answer;
}

}  // namespace vorn
