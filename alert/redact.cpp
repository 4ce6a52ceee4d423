#include "alert/redact.h"

#include "alert/signature.h"

#include <algorithm>

namespace vorn {
namespace {

struct url_parts {
    std::string_view scheme_and_sep;  // "https://"
    std::string_view userinfo;        // "user:pw", without the '@'
    std::string_view host_port;
    std::string_view rest;  // path, query and fragment
};

bool split_url(std::string_view url, url_parts& parts) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    parts.scheme_and_sep = url.substr(0, sep + 3);
    std::string_view after = url.substr(sep + 3);
    const std::size_t end = std::min(after.find_first_of("/?#"), after.size());
    std::string_view authority = after.substr(0, end);
    parts.rest = after.substr(end);
    // A password may hold '@'; the host never does.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        parts.userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
    }
    parts.host_port = authority;
    return true;
}

void add_pieces_split_by(std::string_view text, std::string_view separators,
                         std::vector<std::string>& out) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
        std::string_view piece = text.substr(start, end - start);
        // A query's "name=value": the value is what can be a token.
        if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
            piece.remove_prefix(eq + 1);
        }
        if (piece.size() >= 12) out.emplace_back(piece);
        start = end + 1;
    }
}

}  // namespace

std::string redact_url(std::string_view url) {
    url_parts parts;
    if (!split_url(url, parts)) return "(address hidden)";
    std::string shown(parts.scheme_and_sep);
    shown += parts.host_port;
    if (!parts.rest.empty()) shown += "/\xE2\x80\xA6";  // "/…"
    return shown;
}

std::vector<std::string> url_secret_pieces(std::string_view url) {
    std::vector<std::string> pieces;
    pieces.emplace_back(url);
    url_parts parts;
    if (split_url(url, parts)) {
        if (!parts.rest.empty()) pieces.emplace_back(parts.rest);
        add_pieces_split_by(parts.userinfo, ":", pieces);
        add_pieces_split_by(parts.rest, "/?&#;", pieces);
    }
    std::sort(pieces.begin(), pieces.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    return pieces;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
    std::vector<std::string> forms;
    for (const std::string& secret : secrets) {
        if (secret.size() < 4) continue;
        forms.push_back(secret);
        if (std::string encoded = percent_encode(secret); encoded != secret) {
            forms.push_back(std::move(encoded));
        }
    }
    // Longest first, so a whole address goes before the token inside it.
    std::sort(forms.begin(), forms.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& form : forms) {
        std::size_t at = 0;
        while ((at = text.find(form, at)) != std::string::npos) {
            text.replace(at, form.size(), "***");
            at += 3;
        }
    }
    return text;
}

}  // namespace vorn
