// ~/.ssh/known_hosts is outside bytes: anything may have written it.
// Properties: every entry read is whole (hosts, type, key); a line is read the same alone as
// among others, so a bad line never costs the lines after it; a key recorded under a plain name
// is known for that name (or revoked, when a @revoked line holds it too), and its type is among
// the types recorded for the name.

#include "fuzz/fuzz_check.h"
#include "ssh/known_hosts.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vorn::ssh::known_host_entry;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool same_entry(const known_host_entry& a, const known_host_entry& b) {
    return a.mark == b.mark && a.hosts == b.hosts && a.type == b.type &&
           ssh_key_cmp(a.key.get(), b.key.get(), SSH_KEY_CMP_PUBLIC) == 0;
}

bool plain_name(std::string_view hosts) {
    return hosts.find_first_of("*?!,|") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<known_host_entry> entries = vorn::ssh::parse_known_hosts(text);

    std::vector<known_host_entry> one_by_one;
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        for (known_host_entry& e : vorn::ssh::parse_known_hosts(rest.substr(0, end))) {
            one_by_one.push_back(std::move(e));
        }
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    VORN_FUZZ_CHECK(entries.size() == one_by_one.size(), "each line is read on its own");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        VORN_FUZZ_CHECK(same_entry(entries[i], one_by_one[i]), "each line is read on its own");
    }

    for (const known_host_entry& entry : entries) {
        VORN_FUZZ_CHECK(entry.key != nullptr, "an entry has a key");
        VORN_FUZZ_CHECK(!entry.hosts.empty() && !entry.type.empty(), "an entry has hosts and type");
        // Only blanks split words, as in OpenSSH: a '\r' inside a line is part of its word.
        VORN_FUZZ_CHECK(entry.hosts.find_first_of(" \t\n") == std::string::npos,
                        "the hosts field is one word");
        const char* own_type = ssh_key_type_to_char(ssh_key_type(entry.key.get()));
        VORN_FUZZ_CHECK(own_type != nullptr && entry.type == own_type, "the type is the key's own");
    }

    // Quadratic in the entries: a few dozen say all there is to say.
    const std::size_t checked = std::min<std::size_t>(entries.size(), 32);
    for (std::size_t i = 0; i < checked; ++i) {
        const known_host_entry& entry = entries[i];
        if (entry.mark != known_host_entry::marker::none || !plain_name(entry.hosts)) continue;
        const std::string name = ascii_lower(entry.hosts);
        const bool revoked = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
            return e.mark == known_host_entry::marker::revoked &&
                   ssh_key_cmp(e.key.get(), entry.key.get(), SSH_KEY_CMP_PUBLIC) == 0;
        });
        const vorn::ssh::host_key_verdict verdict =
            vorn::ssh::check_host_key(entries, name, "", entry.key.get());
        VORN_FUZZ_CHECK(verdict == (revoked ? vorn::ssh::host_key_verdict::revoked
                                            : vorn::ssh::host_key_verdict::known),
                        "a recorded key is known for its name");
        const std::vector<std::string> types = vorn::ssh::recorded_key_types(entries, name);
        VORN_FUZZ_CHECK(std::find(types.begin(), types.end(), entry.type) != types.end(),
                        "a recorded key's type is among the name's types");
    }
    return 0;
}
