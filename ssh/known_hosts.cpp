#include "ssh/known_hosts.h"

#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace vorn::ssh {

void key_deleter::operator()(ssh_key_struct* key) const { ssh_key_free(key); }

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Splits off the next blank-separated word of `rest`.
std::string_view next_word(std::string_view& rest) {
    std::size_t start = 0;
    while (start < rest.size() && is_blank(rest[start])) ++start;
    std::size_t end = start;
    while (end < rest.size() && !is_blank(rest[end])) ++end;
    const std::string_view word = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return word;
}

// OpenSSH's wildcard match: `*` any run, `?` any one character. Iterative, so a long pattern of
// stars cannot blow the stack.
bool wildcard_match(std::string_view text, std::string_view pattern) {
    std::size_t t = 0;
    std::size_t p = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        // A '*' in the pattern is a wildcard even where the name holds a '*' itself.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::optional<std::string> base64_decode(std::string_view text) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const std::size_t v = alphabet.find(c);
        if (v == std::string_view::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFFU));
        }
    }
    return out;
}

// `|1|base64(salt)|base64(HMAC-SHA1(salt, name))`, as HashKnownHosts writes it.
bool hashed_name_matches(std::string_view field, std::string_view name) {
    field.remove_prefix(3);
    const std::size_t bar = field.find('|');
    if (bar == std::string_view::npos) return false;
    const auto salt = base64_decode(field.substr(0, bar));
    const auto hash = base64_decode(field.substr(bar + 1));
    if (!salt || !hash || salt->empty() || hash->size() != 20) return false;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
             reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest.data(),
             &length) == nullptr) {
        return false;
    }
    return length == hash->size() &&
           std::equal(hash->begin(), hash->end(), digest.begin(),
                      [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

std::optional<known_host_entry> parse_line(std::string_view line) {
    known_host_entry entry;
    std::string_view rest = line;
    std::string_view word = next_word(rest);
    if (word.empty() || word.front() == '#') return std::nullopt;
    if (word.front() == '@') {
        if (word == "@revoked") {
            entry.mark = known_host_entry::marker::revoked;
        } else if (word == "@cert-authority") {
            entry.mark = known_host_entry::marker::cert_authority;
        } else {
            return std::nullopt;
        }
        word = next_word(rest);
    }
    if (word.empty()) return std::nullopt;
    entry.hosts = std::string(word);
    const std::string type(next_word(rest));
    const std::string blob(next_word(rest));
    if (type.empty() || blob.empty()) return std::nullopt;
    const ssh_keytypes_e key_type = ssh_key_type_from_name(type.c_str());
    if (key_type == SSH_KEYTYPE_UNKNOWN) return std::nullopt;
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(blob.c_str(), key_type, &key) != SSH_OK || key == nullptr) {
        return std::nullopt;
    }
    entry.key.reset(key);
    // The type inside the key decides; a line whose name disagrees with its key is not trusted.
    const char* inner = ssh_key_type_to_char(ssh_key_type(key));
    if (inner == nullptr) return std::nullopt;
    entry.type = inner;
    return entry;
}

bool names_host(const known_host_entry& entry, const std::string& name) {
    return hosts_field_matches(entry.hosts, name);
}

bool same_key(const known_host_entry& entry, ssh_key_struct* key) {
    return ssh_key_cmp(entry.key.get(), key, SSH_KEY_CMP_PUBLIC) == 0;
}

}  // namespace

std::string host_entry_name(const std::string& host, int port) {
    const std::string name = lower(host);
    return port == 22 ? name : "[" + name + "]:" + std::to_string(port);
}

bool hosts_field_matches(std::string_view field, std::string_view name) {
    if (field.substr(0, 3) == "|1|") return hashed_name_matches(field, name);
    const std::string wanted = lower(name);
    bool matched = false;
    while (!field.empty()) {
        const std::size_t comma = field.find(',');
        std::string_view pattern = field.substr(0, comma);
        field.remove_prefix(comma == std::string_view::npos ? field.size() : comma + 1);
        const bool negated = !pattern.empty() && pattern.front() == '!';
        if (negated) pattern.remove_prefix(1);
        if (pattern.empty() || !wildcard_match(wanted, lower(pattern))) continue;
        // A matching negation excludes the host whatever else matches.
        if (negated) return false;
        matched = true;
    }
    return matched;
}

std::vector<known_host_entry> parse_known_hosts(std::string_view text) {
    std::vector<known_host_entry> entries;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        line = line.substr(0, line.find('\0'));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto entry = parse_line(line)) entries.push_back(std::move(*entry));
    }
    return entries;
}

host_key_verdict check_host_key(const std::vector<known_host_entry>& entries,
                                const std::string& name, const std::string& bare_name,
                                ssh_key_struct* server_key) {
    using marker = known_host_entry::marker;
    bool matched = false;
    bool same_type_differs = false;
    bool other_type = false;
    const std::string server_type = ssh_key_type_to_char(ssh_key_type(server_key)) != nullptr
                                        ? ssh_key_type_to_char(ssh_key_type(server_key))
                                        : "";
    for (const known_host_entry& entry : entries) {
        if (entry.mark == marker::cert_authority) continue;
        // A revoked key is refused under any name it is listed for, as OpenSSH does.
        if (entry.mark == marker::revoked) {
            if (same_key(entry, server_key)) return host_key_verdict::revoked;
            continue;
        }
        if (!names_host(entry, name)) continue;
        if (same_key(entry, server_key)) {
            matched = true;
        } else if (entry.type == server_type) {
            same_type_differs = true;
        } else {
            other_type = true;
        }
    }
    if (matched) return host_key_verdict::known;
    if (same_type_differs) return host_key_verdict::changed;
    if (other_type) return host_key_verdict::other_type;
    if (!bare_name.empty()) {
        for (const known_host_entry& entry : entries) {
            if (entry.mark == marker::none && names_host(entry, bare_name) &&
                same_key(entry, server_key)) {
                return host_key_verdict::known;
            }
        }
    }
    return host_key_verdict::new_host;
}

std::vector<ssh_key_struct*> recorded_keys_of_type(const std::vector<known_host_entry>& entries,
                                                   const std::string& name,
                                                   ssh_key_struct* server_key) {
    const char* type = ssh_key_type_to_char(ssh_key_type(server_key));
    std::vector<ssh_key_struct*> keys;
    for (const known_host_entry& entry : entries) {
        if (entry.mark == known_host_entry::marker::none && type != nullptr && entry.type == type &&
            names_host(entry, name)) {
            keys.push_back(entry.key.get());
        }
    }
    return keys;
}

std::string key_fingerprint(ssh_key_struct* key) {
    unsigned char* hash = nullptr;
    size_t length = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) {
        return "(no fingerprint)";
    }
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
    ssh_clean_pubkey_hash(&hash);
    std::string out = text != nullptr ? text : "(no fingerprint)";
    ssh_string_free_char(text);
    return out;
}

certificate_lines certificate_lines_for(const std::vector<known_host_entry>& entries,
                                        const std::string& name, const std::string& bare_name,
                                        ssh_key_struct* server_key) {
    using marker = known_host_entry::marker;
    certificate_lines lines;
    for (const known_host_entry& entry : entries) {
        if (entry.mark == marker::none) continue;
        // OpenSSH also tries the name without the port for a certificate it cannot place.
        if (!names_host(entry, name) && (bare_name.empty() || !names_host(entry, bare_name))) {
            continue;
        }
        if (entry.mark == marker::cert_authority) {
            lines.authority = true;
        } else if (!same_key(entry, server_key)) {
            lines.revoked_signer = true;
        }
    }
    return lines;
}

bool verdict_depends_on_certificate(host_key_verdict plain, const certificate_lines& lines) {
    switch (plain) {
        case host_key_verdict::new_host:
            return lines.authority || lines.revoked_signer;
        case host_key_verdict::known:
            // An authority cannot make a known key worse; a revoked signer can.
            return lines.revoked_signer;
        case host_key_verdict::changed:
        case host_key_verdict::other_type:
        case host_key_verdict::revoked:
            return false;
    }
    return true;
}

std::vector<std::string> recorded_key_types(const std::vector<known_host_entry>& entries,
                                            const std::string& name) {
    std::vector<std::string> types;
    for (const known_host_entry& entry : entries) {
        if (entry.mark != known_host_entry::marker::none || !names_host(entry, name)) continue;
        if (std::find(types.begin(), types.end(), entry.type) == types.end()) {
            types.push_back(entry.type);
        }
    }
    return types;
}

}  // namespace vorn::ssh
