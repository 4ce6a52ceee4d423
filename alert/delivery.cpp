#include "alert/delivery.h"

#include "alert/address.h"
#include "alert/answer.h"
#include "alert/channel_format.h"
#include "alert/mail_format.h"
#include "alert/redact.h"
#include "alert/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vorn {
namespace {

struct easy_deleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct list_deleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using easy_handle = std::unique_ptr<CURL, easy_deleter>;
using header_list = std::unique_ptr<curl_slist, list_deleter>;

// curl_global_init must run once before any handle, and not in parallel with itself.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool append_to(header_list& list, const std::string& item) {
    curl_slist* grown = curl_slist_append(list.get(), item.c_str());
    if (grown == nullptr) return false;
    [[maybe_unused]] curl_slist* same = list.release();
    list.reset(grown);
    return true;
}

struct answer_sink {
    std::string body;
    bool too_long = false;
};

size_t keep_answer(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<answer_sink*>(user);
    const size_t n = size * count;
    if (sink->body.size() + n > answer_limit) {
        sink->too_long = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    sink->body.append(data, n);
    return n;
}

struct upload_source {
    std::string_view data;
};

size_t give_upload(char* buffer, size_t size, size_t count, void* user) {
    auto* source = static_cast<upload_source*>(user);
    const size_t n = std::min(size * count, source->data.size());
    std::memcpy(buffer, source->data.data(), n);
    source->data.remove_prefix(n);
    return n;
}

struct transfer_outcome {
    CURLcode code = CURLE_OK;
    long response_code = 0;  // HTTP status or the last SMTP reply code
    std::string detail;      // libcurl's error buffer
    std::string reply;       // the server's last reply line (SMTP), as it said it
};

// The server's last reply line of an SMTP exchange: what a refused login or recipient is in the
// server's own words. Only what came in is kept, so the login we sent never lands here.
int keep_reply(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    if (type != CURLINFO_HEADER_IN) return 0;
    auto* reply = static_cast<std::string*>(user);
    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A reply of several lines counts by its last, which carries the verdict.
    if (const auto start = line.find_last_of("\r\n"); start != std::string_view::npos) {
        line.remove_prefix(start + 1);
    }
    if (!line.empty()) *reply = one_line(line, 300);
    return 0;
}

std::string seconds_text(std::chrono::milliseconds t) {
    const auto ms = t.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// What went wrong with a transfer that did not complete, in one line.
std::string transfer_failure(const transfer_outcome& t, const delivery_options& options,
                             bool answer_too_long) {
    if (answer_too_long) return "answer longer than 64 KiB, not read";
    if (t.code == CURLE_OPERATION_TIMEDOUT) {
        return "no answer within " + seconds_text(options.timeout);
    }
    std::string text = curl_easy_strerror(t.code);
    if (!t.detail.empty()) text += ": " + t.detail;
    return text;
}

// The same failure as a cause, with the words a person reads: the mail server's own reply where
// it gave one, else libcurl's most specific words (its error buffer, else its code's text).
void transfer_cause(const transfer_outcome& t, bool answer_too_long, bool mail,
                    service_answer& answer) {
    answer.detail = t.detail.empty() ? std::string(curl_easy_strerror(t.code)) : t.detail;
    switch (t.code) {
        case CURLE_OPERATION_TIMEDOUT:
            answer.cause = delivery_cause::timed_out;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            answer.cause = delivery_cause::name_not_resolved;
            break;
        case CURLE_COULDNT_CONNECT:
            answer.cause = delivery_cause::connect_failed;
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            answer.cause = delivery_cause::certificate_untrusted;
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
            answer.cause = delivery_cause::tls_failed;
            break;
        case CURLE_USE_SSL_FAILED:
            answer.cause = delivery_cause::tls_required;
            break;
        case CURLE_LOGIN_DENIED:
            answer.cause = delivery_cause::mail_login_refused;
            break;
        case CURLE_WRITE_ERROR:
            answer.cause =
                answer_too_long ? delivery_cause::answer_too_long : delivery_cause::transfer_failed;
            break;
        default:
            answer.cause = mail && t.response_code >= 400 ? delivery_cause::mail_refused
                                                          : delivery_cause::transfer_failed;
            break;
    }
    if (answer_too_long) {
        answer.cause = delivery_cause::answer_too_long;
        answer.detail = "answer longer than 64 KiB";
    }
    if (mail && t.response_code >= 400 && !t.reply.empty()) answer.detail = t.reply;
}

// One transfer: its handle with the settings every transfer shares (the bound, TLS verification,
// no redirects, no signals) and libcurl's error text. Options are added one by one; after the
// first that does not take, the rest are skipped and the transfer does not run.
class transfer {
  public:
    transfer(const delivery_options& options, const char* protocols)
        : h_(curl_easy_init()), set_up_(h_ != nullptr) {
        const long timeout_ms =
            static_cast<long>(std::max<std::int64_t>(options.timeout.count(), 1));
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_ERRORBUFFER, error_buffer_);
        set(CURLOPT_TIMEOUT_MS, timeout_ms);
        set(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
        set(CURLOPT_PROTOCOLS_STR, protocols);
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        set(CURLOPT_USERAGENT, "vorn-guard");
        if (!options.ca_file.empty()) {
            // Only the authority handed in, not the system's store besides.
            set(CURLOPT_CAINFO, options.ca_file.c_str());
            set(CURLOPT_CAPATH, nullptr);
        }
    }
    transfer(const transfer&) = delete;
    transfer& operator=(const transfer&) = delete;

    template <typename Value>
    void set(CURLoption option, Value value) {
        set_up_ = set_up_ && curl_easy_setopt(h_.get(), option, value) == CURLE_OK;
    }
    // Appends `item` to a list the transfer is given afterwards.
    void append(header_list& list, const std::string& item) {
        set_up_ = set_up_ && append_to(list, item);
    }

    // Why it cannot run, or empty when it can.
    std::string problem() const {
        if (!h_) return "cannot start a transfer";
        return set_up_ ? std::string() : "cannot set up the transfer";
    }

    // Keeps the server's last reply line in the outcome (see keep_reply).
    void keep_replies() {
        set(CURLOPT_DEBUGFUNCTION, keep_reply);
        set(CURLOPT_DEBUGDATA, &reply_);
        set(CURLOPT_VERBOSE, 1L);
    }

    transfer_outcome perform() {
        transfer_outcome t;
        t.code = curl_easy_perform(h_.get());
        t.reply = reply_;
        curl_easy_getinfo(h_.get(), CURLINFO_RESPONSE_CODE, &t.response_code);
        t.detail = one_line(error_buffer_, 300);
        return t;
    }

  private:
    easy_handle h_;
    bool set_up_;
    char error_buffer_[CURL_ERROR_SIZE] = {};
    std::string reply_;
};

service_answer post(const http_request& request, channel_kind kind,
                    const delivery_options& options) {
    service_answer result;
    // The address was judged fit already: plain http means a loopback address.
    const bool plain_http =
        request.url.size() > 7 &&
        std::equal(request.url.begin(), request.url.begin() + 7, "http://",
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    transfer x(options, plain_http ? "http" : "https");
    header_list headers;
    answer_sink sink;
    x.set(CURLOPT_URL, request.url.c_str());
    // Plain text to a loopback address must not wander off to a proxy.
    if (plain_http) x.set(CURLOPT_PROXY, "");
    x.set(CURLOPT_POST, 1L);
    x.set(CURLOPT_POSTFIELDS, request.body.data());
    x.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    x.append(headers, "Content-Type: " + request.content_type);
    // No "Expect: 100-continue" pause before a longer body.
    x.append(headers, "Expect:");
    x.set(CURLOPT_HTTPHEADER, headers.get());
    x.set(CURLOPT_WRITEFUNCTION, keep_answer);
    x.set(CURLOPT_WRITEDATA, &sink);
    if (std::string problem = x.problem(); !problem.empty()) {
        result.message = std::move(problem);
        result.cause = delivery_cause::cannot_start;
        return result;
    }
    const transfer_outcome t = x.perform();
    if (t.code != CURLE_OK) {
        result.message = transfer_failure(t, options, sink.too_long);
        transfer_cause(t, sink.too_long, false, result);
    } else if (t.response_code >= 300 && t.response_code <= 399) {
        result.message = "HTTP " + std::to_string(t.response_code) + ": redirect not followed";
        result.cause = delivery_cause::redirect;
        result.detail = "HTTP " + std::to_string(t.response_code);
    } else {
        result = read_answer(kind, t.response_code, sink.body);
    }
    return result;
}

service_answer send_mail(const mail_message& message, const email_account& account,
                         const delivery_options& options) {
    service_answer result;
    transfer x(options, "smtp,smtps");
    header_list recipients;
    upload_source source{message.data};
    const std::string from = "<" + message.from + ">";
    x.set(CURLOPT_URL, account.server_url.c_str());
    // smtp:// must switch to TLS before anything else, or nothing is sent.
    x.set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!account.user.empty()) {
        x.set(CURLOPT_USERNAME, account.user.c_str());
        x.set(CURLOPT_PASSWORD, account.secret.password.c_str());
    }
    x.set(CURLOPT_MAIL_FROM, from.c_str());
    for (const std::string& r : message.recipients) x.append(recipients, "<" + r + ">");
    x.set(CURLOPT_MAIL_RCPT, recipients.get());
    x.set(CURLOPT_UPLOAD, 1L);
    x.set(CURLOPT_READFUNCTION, give_upload);
    x.set(CURLOPT_READDATA, &source);
    x.set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.data.size()));
    x.keep_replies();
    if (std::string problem = x.problem(); !problem.empty()) {
        result.message = std::move(problem);
        result.cause = delivery_cause::cannot_start;
        return result;
    }
    const transfer_outcome t = x.perform();
    if (t.code != CURLE_OK) {
        result.message = transfer_failure(t, options, false);
        if (t.response_code > 0)
            result.message += " (SMTP " + std::to_string(t.response_code) + ")";
        transfer_cause(t, false, true, result);
    } else {
        result.accepted = true;
        result.message = "accepted by the mail server";
        if (t.response_code > 0)
            result.message += " (SMTP " + std::to_string(t.response_code) + ")";
        result.cause = delivery_cause::delivered;
        result.detail = t.reply;
    }
    return result;
}

std::int64_t system_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

delivery_result deliver(const alert& a, const channel& c, const delivery_options& options) {
    init_curl_once();
    const std::int64_t now_ms = options.now_ms ? options.now_ms() : system_now_ms();
    std::vector<std::string> secrets = secrets_in(c);
    service_answer answer;
    std::optional<http_request> request;
    std::optional<channel_defect> defect = channel_defect_of(c);
    if (defect) {
        answer.message = "not sent: " + defect->words;
        answer.cause = delivery_cause::unusable_channel;
        answer.detail = defect->value;
    } else if (const auto* r = std::get_if<wecom_robot>(&c.config)) {
        request = wecom_request(a, *r);
    } else if (const auto* r = std::get_if<dingtalk_robot>(&c.config)) {
        request = dingtalk_request(a, *r, now_ms);
    } else if (const auto* r = std::get_if<feishu_bot>(&c.config)) {
        request = feishu_request(a, *r, now_ms);
    } else if (const auto* w = std::get_if<generic_webhook>(&c.config)) {
        request = webhook_request(a, *w);
    } else {
        const auto& m = std::get<email_account>(c.config);
        answer = send_mail(email_message(a, m, now_ms), m, options);
    }
    if (request) {
        answer = post(*request, kind_of(c), options);
        // A signed address as sent is the token plus a signature good for an hour: an answer
        // quoting it shows none of it.
        for (std::string& piece : url_secret_pieces(request->url))
            secrets.push_back(std::move(piece));
    }

    delivery_result result;
    result.delivered = answer.accepted;
    result.answer = one_line(scrub(answer.message, secrets), 300);
    result.cause = answer.cause;
    result.detail = one_line(scrub(answer.detail, secrets), 300);
    if (defect) result.fault = defect->fault;
    // The channel's name is the operator's own text; it too goes through the scrub.
    result.line = scrub(std::string(kind_name(a.kind)) + " alert \"" + one_line(a.summary, 120) +
                            "\" to " + channel_title(c) +
                            (result.delivered ? ": delivered, " : ": failed, ") + result.answer,
                        secrets);
    return result;
}

}  // namespace vorn
