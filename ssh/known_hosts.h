#pragma once

// Our own reading of ~/.ssh/known_hosts, following OpenSSH's rules. libssh's parser stops at or
// misreads lines it does not understand, which let a changed key through; here a line that cannot
// be read is skipped and the lines after it still count.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ssh_key_struct;

namespace vorn::ssh {

struct key_deleter {
    void operator()(ssh_key_struct* key) const;
};
using key_ptr = std::unique_ptr<ssh_key_struct, key_deleter>;

// OpenSSH's fingerprint of a key, as `ssh-keygen -lf` shows it: "SHA256:" and unpadded base64.
std::string key_fingerprint(ssh_key_struct* key);

// The name a host is recorded under: "host" on port 22, "[host]:port" otherwise; lower case.
std::string host_entry_name(const std::string& host, int port);

// Whether a hosts field (comma-separated patterns with `*`, `?` and `!` negation, or one hashed
// `|1|salt|hash` name) names `name`.
bool hosts_field_matches(std::string_view field, std::string_view name);

struct known_host_entry {
    enum class marker { none, revoked, cert_authority };
    marker mark = marker::none;
    std::string hosts;  // the hosts field as written
    std::string type;   // key type name, e.g. "ssh-ed25519"
    key_ptr key;
};

// The entries that can be read, in file order. Comments, blank lines and lines that do not parse
// (unknown marker, unknown key type, a key that does not decode) are skipped; a zero byte ends its
// line, as in OpenSSH.
std::vector<known_host_entry> parse_known_hosts(std::string_view text);

enum class host_key_verdict {
    known,       // a recorded key for this host matches
    new_host,    // no entry names the host: record it
    changed,     // the host is recorded with another key of the same type
    other_type,  // the host is recorded with keys of other types only
    revoked,     // the presented key is marked @revoked
};

// OpenSSH's verdict for the plain `server_key` presented by the host recorded as `name` (see
// host_entry_name). `bare_name` is the host without its port (empty on port 22): OpenSSH accepts a
// key recorded under the bare name when nothing names "[host]:port". @cert-authority lines only
// vouch for certificates, so they play no part here (see certificate_lines_for).
host_key_verdict check_host_key(const std::vector<known_host_entry>& entries,
                                const std::string& name, const std::string& bare_name,
                                ssh_key_struct* server_key);

// The keys of the presented key's type recorded for `name`: what a changed key differs from.
std::vector<ssh_key_struct*> recorded_keys_of_type(const std::vector<known_host_entry>& entries,
                                                   const std::string& name,
                                                   ssh_key_struct* server_key);

// Lines that change OpenSSH's verdict only when the server shows a host certificate. OpenSSH asks
// for one first when the server has one; libssh 0.10 cannot receive one at all, so these lines
// decide whether the verdict on the plain key may stand.
struct certificate_lines {
    bool authority = false;       // a @cert-authority line names the host (or its bare name)
    bool revoked_signer = false;  // a @revoked line names the host with a key other than the one
                                  // presented: it may be the certificate's signer
};
certificate_lines certificate_lines_for(const std::vector<known_host_entry>& entries,
                                        const std::string& name, const std::string& bare_name,
                                        ssh_key_struct* server_key);

// Whether accepting on `plain` could go wrong when the server offers a certificate: a new host
// may be one that only an authority is meant to vouch for, and a new or known key may carry a
// revoked signer's certificate. A refusal stands whatever a certificate would say (OpenSSH accepts
// a valid certificate in place of a changed key; we cannot check one, so we stay stricter).
bool verdict_depends_on_certificate(host_key_verdict plain, const certificate_lines& lines);

// The key type names recorded for `name` (not revoked), in file order, without repeats: the
// host key algorithms to prefer so the server shows the key we know.
std::vector<std::string> recorded_key_types(const std::vector<known_host_entry>& entries,
                                            const std::string& name);

}  // namespace vorn::ssh
