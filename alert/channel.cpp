#include "alert/channel.h"

#include "alert/address.h"
#include "alert/redact.h"
#include "alert/text.h"

#include <algorithm>
#include <array>
#include <type_traits>

namespace vorn {
namespace {

struct kind_names {
    channel_kind kind;
    std::string_view key;
    std::string_view label;
};
constexpr std::array<kind_names, 5> kinds{{
    {channel_kind::wecom, "wecom", "WeCom robot"},
    {channel_kind::dingtalk, "dingtalk", "DingTalk robot"},
    {channel_kind::feishu, "feishu", "Feishu bot"},
    {channel_kind::webhook, "webhook", "webhook"},
    {channel_kind::email, "email", "mail"},
}};

bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

// A bare local@domain address and nothing a mail header or an SMTP command could be shaped
// with; the quoted and commented forms RFC 5322 allows are not worth that risk here.
bool plain_mail_address(std::string_view a) {
    if (a.empty() || a.size() > 254 || has_control(a)) return false;
    if (a.find_first_of(" <>()[],;:\\\"") != std::string_view::npos) return false;
    const std::size_t at = a.find('@');
    return at != std::string_view::npos && at > 0 && at + 1 < a.size() &&
           a.find('@', at + 1) == std::string_view::npos;
}

void add(key_values& out, std::string key, std::string_view value) {
    out.emplace_back(std::move(key), escape_breaks(value));
}

void add_if_set(key_values& out, std::string key, std::string_view value) {
    if (!value.empty()) add(out, std::move(key), value);
}

const std::string* find(const key_values& pairs, std::string_view key) {
    // The last one wins, as when a file names a key twice.
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        if (it->first == key) return &it->second;
    }
    return nullptr;
}

std::string value_of(const key_values& pairs, std::string_view key) {
    const std::string* v = find(pairs, key);
    return v != nullptr ? unescape_breaks(*v) : std::string();
}

std::string join_recipients(const std::vector<std::string>& recipients) {
    std::string out;
    for (const std::string& r : recipients) {
        if (!out.empty()) out += ", ";
        out += r;
    }
    return out;
}

std::vector<std::string> split_recipients(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(",;", start), text.size());
        std::string_view piece = text.substr(start, end - start);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
            piece.remove_prefix(1);
        }
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) {
            piece.remove_suffix(1);
        }
        if (!piece.empty()) out.emplace_back(piece);
        start = end + 1;
    }
    return out;
}

std::optional<channel_defect> robot_defect(const std::string& url) {
    return address_defect(url, address_use::webhook);
}

}  // namespace

channel_kind kind_of(const channel& c) {
    return std::visit(
        [](const auto& config) {
            using T = std::decay_t<decltype(config)>;
            if constexpr (std::is_same_v<T, wecom_robot>) return channel_kind::wecom;
            if constexpr (std::is_same_v<T, dingtalk_robot>) return channel_kind::dingtalk;
            if constexpr (std::is_same_v<T, feishu_bot>) return channel_kind::feishu;
            if constexpr (std::is_same_v<T, generic_webhook>) return channel_kind::webhook;
            if constexpr (std::is_same_v<T, email_account>) return channel_kind::email;
        },
        c.config);
}

std::string_view kind_key(channel_kind kind) {
    for (const kind_names& k : kinds) {
        if (k.kind == kind) return k.key;
    }
    return "";
}

std::optional<channel_kind> kind_from_key(std::string_view key) {
    for (const kind_names& k : kinds) {
        if (k.key == key) return k.kind;
    }
    return std::nullopt;
}

std::string_view kind_label(channel_kind kind) {
    for (const kind_names& k : kinds) {
        if (k.kind == kind) return k.label;
    }
    return "channel";
}

std::string channel_title(const channel& c) {
    std::string title(kind_label(kind_of(c)));
    if (!c.name.empty()) title += " \"" + c.name + "\"";
    title += " (#" + c.id + ")";
    return title;
}

bool valid_channel_id(std::string_view id) {
    if (id.empty() || id.size() > 32) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

std::optional<channel_defect> channel_defect_of(const channel& c) {
    const auto defect = [](channel_fault fault, std::string words, std::string value = {}) {
        return std::optional<channel_defect>(
            channel_defect{fault, std::move(words), std::move(value)});
    };
    if (!valid_channel_id(c.id))
        return defect(channel_fault::bad_id, "channel id must be 1 to 32 of A-Z a-z 0-9 - _", c.id);
    if (const auto* r = std::get_if<wecom_robot>(&c.config)) {
        return robot_defect(r->secret.webhook_url);
    }
    if (const auto* r = std::get_if<dingtalk_robot>(&c.config)) {
        return robot_defect(r->secret.webhook_url);
    }
    if (const auto* r = std::get_if<feishu_bot>(&c.config)) {
        return robot_defect(r->secret.webhook_url);
    }
    if (const auto* w = std::get_if<generic_webhook>(&c.config)) {
        if (auto problem = robot_defect(w->secret.url)) return problem;
        if (w->content_type.empty() || has_control(w->content_type)) {
            return defect(channel_fault::bad_content_type,
                          "content type must be one line, like application/json");
        }
        return std::nullopt;
    }
    const auto& m = std::get<email_account>(c.config);
    if (auto problem = address_defect(m.server_url, address_use::mail)) return problem;
    if (has_control(m.user) || m.secret.password.find('\0') != std::string::npos) {
        return defect(channel_fault::control_in_login,
                      "login name or password holds a control character");
    }
    if (!plain_mail_address(m.from)) {
        return defect(channel_fault::bad_sender, "sender is not a plain mail address: " + m.from,
                      m.from);
    }
    if (m.recipients.empty()) return defect(channel_fault::no_recipient, "no recipient given");
    for (const std::string& r : m.recipients) {
        if (!plain_mail_address(r)) {
            return defect(channel_fault::bad_recipient,
                          "recipient is not a plain mail address: " + r, r);
        }
    }
    return std::nullopt;
}

std::optional<std::string> channel_problem(const channel& c) {
    std::optional<channel_defect> defect = channel_defect_of(c);
    if (!defect) return std::nullopt;
    return std::move(defect->words);
}

key_values settings_of(const channel& c) {
    key_values out;
    add(out, "kind", kind_key(kind_of(c)));
    add(out, "name", c.name);
    add(out, "enabled", c.enabled ? "1" : "0");
    if (const auto* w = std::get_if<generic_webhook>(&c.config)) {
        add(out, "content_type", w->content_type);
        add(out, "template", w->body_template);
    } else if (const auto* m = std::get_if<email_account>(&c.config)) {
        add(out, "server", m->server_url);
        add(out, "user", m->user);
        add(out, "from", m->from);
        add(out, "to", join_recipients(m->recipients));
    }
    return out;
}

key_values secrets_of(const channel& c) {
    key_values out;
    std::visit(
        [&out](const auto& config) {
            using T = std::decay_t<decltype(config)>;
            if constexpr (std::is_same_v<T, wecom_robot>) {
                add_if_set(out, "url", config.secret.webhook_url);
            } else if constexpr (std::is_same_v<T, dingtalk_robot> ||
                                 std::is_same_v<T, feishu_bot>) {
                add_if_set(out, "url", config.secret.webhook_url);
                add_if_set(out, "secret", config.secret.signing_secret);
            } else if constexpr (std::is_same_v<T, generic_webhook>) {
                add_if_set(out, "url", config.secret.url);
            } else {
                add_if_set(out, "password", config.secret.password);
            }
        },
        c.config);
    return out;
}

channel_read channel_from_settings(std::string_view id, const key_values& settings) {
    channel_read result;
    if (!valid_channel_id(id)) {
        result.problem = "channel id must be 1 to 32 of A-Z a-z 0-9 - _";
        return result;
    }
    const std::string kind_text = value_of(settings, "kind");
    const std::optional<channel_kind> kind = kind_from_key(kind_text);
    if (!kind) {
        result.problem = kind_text.empty() ? "channel has no kind" : "unknown channel kind";
        return result;
    }
    channel c;
    c.id = std::string(id);
    c.name = value_of(settings, "name");
    c.enabled = value_of(settings, "enabled") != "0";
    switch (*kind) {
        case channel_kind::wecom:
            c.config = wecom_robot{};
            break;
        case channel_kind::dingtalk:
            c.config = dingtalk_robot{};
            break;
        case channel_kind::feishu:
            c.config = feishu_bot{};
            break;
        case channel_kind::webhook: {
            generic_webhook w;
            if (find(settings, "content_type") != nullptr) {
                w.content_type = value_of(settings, "content_type");
            }
            if (find(settings, "template") != nullptr)
                w.body_template = value_of(settings, "template");
            c.config = std::move(w);
            break;
        }
        case channel_kind::email: {
            email_account m;
            m.server_url = value_of(settings, "server");
            m.user = value_of(settings, "user");
            m.from = value_of(settings, "from");
            m.recipients = split_recipients(value_of(settings, "to"));
            c.config = std::move(m);
            break;
        }
    }
    result.read = std::move(c);
    return result;
}

void apply_secrets(channel& c, const key_values& secrets) {
    std::visit(
        [&secrets](auto& config) {
            using T = std::decay_t<decltype(config)>;
            if constexpr (std::is_same_v<T, wecom_robot>) {
                config.secret.webhook_url = value_of(secrets, "url");
            } else if constexpr (std::is_same_v<T, dingtalk_robot> ||
                                 std::is_same_v<T, feishu_bot>) {
                config.secret.webhook_url = value_of(secrets, "url");
                config.secret.signing_secret = value_of(secrets, "secret");
            } else if constexpr (std::is_same_v<T, generic_webhook>) {
                config.secret.url = value_of(secrets, "url");
            } else {
                config.secret.password = value_of(secrets, "password");
            }
        },
        c.config);
}

std::string encode_key_values(const key_values& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        out += key;
        out += '=';
        out += value;
        out += '\n';
    }
    return out;
}

key_values decode_key_values(std::string_view text) {
    key_values out;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        out.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    return out;
}

std::vector<std::string> secrets_in(const channel& c) {
    std::vector<std::string> out;
    for (const auto& [key, value] : secrets_of(c)) {
        const std::string plain = unescape_breaks(value);
        if (key == "url") {
            for (std::string& piece : url_secret_pieces(plain)) out.push_back(std::move(piece));
        } else {
            out.push_back(plain);
        }
    }
    return out;
}

}  // namespace vorn
