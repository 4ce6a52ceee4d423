#include "alert/mail_format.h"

#include "alert/signature.h"
#include "alert/text.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <random>

namespace vorn {
namespace {

std::string crlf_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\r\n";
        } else if (text[i] == '\n') {
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string wrapped_base64(std::string_view bytes) {
    const std::string encoded = base64(bytes);
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); i += 76) {
        out += encoded.substr(i, 76);
        out += "\r\n";
    }
    return out;
}

std::string domain_of(std::string_view address) {
    const std::size_t at = address.rfind('@');
    return at == std::string_view::npos ? "localhost" : std::string(address.substr(at + 1));
}

}  // namespace

std::string encode_subject(std::string_view text) {
    // A line holding an encoded-word may be 76 characters long; after "Subject: ", the 12
    // characters of "=?UTF-8?B?" and "?=" leave 55: 52 of base64, 39 bytes.
    constexpr std::size_t chunk = 39;
    const std::string valid = one_line(text, 900);
    std::string out;
    std::size_t start = 0;
    do {
        std::size_t end = std::min(start + chunk, valid.size());
        // An encoded-word must hold whole characters.
        while (end < valid.size() && end > start &&
               (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80) {
            --end;
        }
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + base64(std::string_view(valid).substr(start, end - start)) + "?=";
        start = end;
    } while (start < valid.size());
    return out;
}

std::string mail_date(std::int64_t unix_seconds) {
    static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed",
                                                     "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return "Thu, 01 Jan 1970 00:00:00 +0000";
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

mail_message email_message(const alert& a, const email_account& account, std::int64_t now_ms) {
    mail_message m;
    m.from = account.from;
    m.recipients = account.recipients;

    std::string to;
    for (const std::string& r : account.recipients) {
        if (!to.empty()) to += ",\r\n ";
        to += r;
    }
    std::random_device random;
    char unique[40];
    std::snprintf(unique, sizeof unique, "%lld.%08x", static_cast<long long>(now_ms),
                  static_cast<unsigned>(random()));

    std::string body = valid_utf8(a.summary);
    if (!a.body.empty()) body += "\n\n" + valid_utf8(a.body);
    body += '\n';

    std::string& d = m.data;
    d += "From: " + account.from + "\r\n";
    d += "To: " + to + "\r\n";
    d += "Subject: " + encode_subject(a.summary) + "\r\n";
    d += "Date: " + mail_date(now_ms / 1000) + "\r\n";
    d += "Message-ID: <" + std::string(unique) + "@" + domain_of(account.from) + ">\r\n";
    // Keeps vacation responders from answering a robot.
    d += "Auto-Submitted: auto-generated\r\n";
    d += "MIME-Version: 1.0\r\n";
    d += "Content-Type: text/plain; charset=UTF-8\r\n";
    d += "Content-Transfer-Encoding: base64\r\n";
    d += "\r\n";
    d += wrapped_base64(crlf_lines(body));
    return m;
}

}  // namespace vorn
