// The hosts field of a known_hosts line is outside bytes, and so is the name it is matched
// against (typed by the user). Input: field, '\n', name.
// Properties: a plain field matches exactly as a table-driven reference of OpenSSH's rules says
// (comma-separated patterns, `*` and `?`, `!` vetoes, ASCII case ignored); a hashed field made
// for the name matches it and does not match another name.

#include "fuzz/fuzz_check.h"
#include "ssh/known_hosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Classic dynamic programme: matches[i][j] says whether text[i..] matches pattern[j..].
bool reference_wildcard(const std::string& text, const std::string& pattern) {
    const std::size_t n = text.size();
    const std::size_t m = pattern.size();
    std::vector<std::vector<char>> matches(n + 1, std::vector<char>(m + 1, 0));
    matches[n][m] = 1;
    for (std::size_t j = m; j-- > 0;) matches[n][j] = pattern[j] == '*' && matches[n][j + 1];
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            if (pattern[j] == '*') {
                matches[i][j] = matches[i][j + 1] || matches[i + 1][j];
            } else {
                matches[i][j] =
                    (pattern[j] == '?' || pattern[j] == text[i]) && matches[i + 1][j + 1];
            }
        }
    }
    return matches[0][0] != 0;
}

bool reference_field(std::string_view field, std::string_view name) {
    const std::string wanted = ascii_lower(name);
    bool positive = false;
    std::size_t start = 0;
    while (start <= field.size()) {
        std::size_t end = field.find(',', start);
        if (end == std::string_view::npos) end = field.size();
        std::string pattern = ascii_lower(field.substr(start, end - start));
        start = end + 1;
        const bool negated = !pattern.empty() && pattern[0] == '!';
        if (negated) pattern.erase(0, 1);
        if (pattern.empty() || !reference_wildcard(wanted, pattern)) continue;
        if (negated) return false;
        positive = true;
    }
    return positive;
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// What HashKnownHosts writes for `name` with `salt`.
std::string hashed_field(const std::string& salt, std::string_view name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
         reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &length);
    return "|1|" + base64(salt) + "|" +
           base64(std::string(reinterpret_cast<const char*>(digest), length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    const std::string_view field = input.substr(0, split);
    const std::string_view name =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    const bool got = vorn::ssh::hosts_field_matches(field, name);
    // The reference's table is field x name cells; beyond a million it only slows the search.
    if (field.substr(0, 3) != "|1|" &&
        field.size() * name.size() <= (std::size_t{1} << 20)) {
        VORN_FUZZ_CHECK(got == reference_field(field, name), "the field matches as the rules say");
    }

    // The field's bytes serve as a salt, so hashed names are tried with every kind of salt.
    if (!field.empty()) {
        const std::string salt(field.substr(0, 64));
        const std::string hashed = hashed_field(salt, name);
        VORN_FUZZ_CHECK(vorn::ssh::hosts_field_matches(hashed, name),
                        "a hashed field matches the name it was made for");
        const std::string other = std::string(name) + "x";
        VORN_FUZZ_CHECK(!vorn::ssh::hosts_field_matches(hashed, other),
                        "a hashed field does not match another name");
    }
    return 0;
}
