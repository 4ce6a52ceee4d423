#include "alert/address.h"

#include "alert/redact.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <utility>

namespace vorn {
namespace {

struct url_deleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct curl_text_deleter {
    void operator()(char* p) const { curl_free(p); }
};
using curl_text = std::unique_ptr<char, curl_text_deleter>;

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// One part of a parsed URL; empty when it has none.
std::string part_of(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, 0) != CURLUE_OK) return std::string();
    curl_text text(raw);
    return raw != nullptr ? std::string(raw) : std::string();
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    if (lower(host) == "localhost") return true;
    std::string bare(host);
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    in_addr v4{};
    if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    return false;
}

std::optional<channel_defect> address_defect(std::string_view url, address_use use) {
    const std::string shown = redact_url(url);
    const auto defect = [&shown](channel_fault fault, const std::string& words) {
        return std::optional<channel_defect>(channel_defect{fault, words + ": " + shown, shown});
    };
    if (url.empty()) return channel_defect{channel_fault::no_address, "no address given", ""};
    if (url.find('\0') != std::string_view::npos) {
        return defect(channel_fault::bad_address, "address holds a zero byte");
    }
    std::unique_ptr<CURLU, url_deleter> parsed(curl_url());
    if (!parsed) return channel_defect{channel_fault::no_memory, "out of memory", ""};
    const std::string text(url);
    if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return defect(channel_fault::bad_address, "not a valid address");
    }
    const std::string scheme = lower(part_of(parsed.get(), CURLUPART_SCHEME));
    const std::string host = part_of(parsed.get(), CURLUPART_HOST);
    if (host.empty()) return defect(channel_fault::bad_address, "address names no host");
    if (use == address_use::webhook) {
        if (scheme == "https") return std::nullopt;
        if (scheme == "http") {
            if (is_loopback_host(host)) return std::nullopt;
            return defect(channel_fault::remote_plain_http,
                          "http:// is allowed only to this machine; use https://");
        }
        return defect(channel_fault::not_https, "address must start with https://");
    }
    if (scheme != "smtp" && scheme != "smtps") {
        return defect(channel_fault::not_mail_scheme,
                      "mail server address must start with smtp:// or smtps://");
    }
    if (!part_of(parsed.get(), CURLUPART_USER).empty() ||
        !part_of(parsed.get(), CURLUPART_PASSWORD).empty()) {
        // The server address is kept in the settings file; the login has fields of its own.
        return defect(channel_fault::login_in_address,
                      "mail server address must not hold a user or password");
    }
    return std::nullopt;
}

std::optional<std::string> address_problem(std::string_view url, address_use use) {
    std::optional<channel_defect> defect = address_defect(url, use);
    if (!defect) return std::nullopt;
    return std::move(defect->words);
}

}  // namespace vorn
