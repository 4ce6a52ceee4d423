#pragma once

// Checks that judge a service by what it serves, run on the server in one command over the
// guard's SSH login. Qt-free: a check list is values in, one sh command out, and that command's
// stdout back in as one verdict per check.
//
// What the composed command prints, one line per check, in the order of the list:
//
//   vorn-check INDEX RESULT LATENCY_MS AUX OUT_HEX ERR_HEX end
//
// INDEX counts from 1; RESULT is the probe's exit status (124: its time limit ran out) or one of
// no-timeout, no-bash, no-http-client when the server lacks what the probe needs; AUX is "-", or
// for HTTP "CLIENT:STATUS:MATCH" (curl|wget, the three-digit status or 000, and 1/0/e/- for the
// body pattern: found, not found, not applicable, none asked); OUT_HEX and ERR_HEX are the first
// bytes of the probe's stdout and stderr as lowercase hex ("-" when empty). Hex keeps every line
// ASCII and one line long whatever bytes a server prints, and a line without its final "end" was
// cut off. A last line "vorn-checks-done COUNT" says the command got to its end.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

enum class check_kind {
    processes,  // a catalogue row's process count: one or more is ok
    unit,       // `systemctl is-active UNIT`
    tcp_port,   // a TCP connect from the server to host:port (bash's /dev/tcp)
    http,       // an HTTP(S) request from the server (curl, else wget)
    command,    // the operator's own shell command, judged by its exit status like a plugin
    http_here,  // an HTTP(S) request from this machine (what the service's users see)
};

enum class body_match { none, keyword, regex };

// An inclusive range of HTTP statuses.
struct status_range {
    int low = 200;
    int high = 399;
    friend bool operator==(const status_range&, const status_range&) = default;
};

// One check. Only the fields of its kind matter; the others keep their defaults.
struct check {
    std::string name;
    check_kind kind = check_kind::processes;
    int time_limit_s = 5;
    std::int32_t service_choice = 0;  // processes: the catalogue row, 1..5
    std::string unit;                 // unit
    std::string host;                 // tcp_port
    int port = 0;                     // tcp_port
    // http and http_here alike:
    std::string url;
    std::vector<status_range> accepted_statuses{status_range{}};
    body_match match = body_match::none;
    std::string pattern;       // the keyword, or an extended regular expression
    int latency_limit_ms = 0;  // slower than this is a warning; 0 for no limit
    std::string command;       // command: run by sh as given
    friend bool operator==(const check&, const check&) = default;
};

// Bounds a check list is held to. The SSH layer gives one command 15 s: process counts run first
// and one after the other (ps would count the other checks' own processes), then every other
// check at once, so the list's worst case is the sum of the counts' limits plus the longest other
// limit, and that must leave the command time to report.
inline constexpr int max_time_limit_s = 10;
inline constexpr int max_check_list_seconds = 12;
inline constexpr std::size_t max_checks = 32;
// Bytes of each probe's stdout and stderr that come back (as hex); with max_checks this keeps the
// whole answer far inside the SSH layer's 64 KiB.
inline constexpr std::size_t evidence_bytes = 256;

// Whether the check runs on this machine rather than in the server's command.
inline bool runs_here(const check& c) { return c.kind == check_kind::http_here; }

// Why a check or a list is refused, in Chinese for the dialog that edits them; empty when it is
// accepted.
std::string check_refusal(const check& c);
std::string check_list_refusal(const std::vector<check>& checks);

// Whether systemd would take `unit` as a unit name (what systemctl is-active accepts, with or
// without its suffix).
bool valid_unit_name(const std::string& unit);

// The list's worst-case running time on the server, in seconds (see max_check_list_seconds).
int check_list_seconds(const std::vector<check>& checks);

struct composed_check_command {
    std::string command;  // one POSIX sh command; empty when refused
    std::string refusal;  // check_list_refusal of the list
};

// The one command that runs every check of an accepted list (those that run here excepted) with its
// time limit and prints the lines described at the top. Operator values reach sh only as
// single-quoted words; the operator's own command is the one value run as code, by design.
composed_check_command compose_check_command(const std::vector<check>& checks);

enum class verdict { ok, warning, critical, unknown };

// "ok", "warning", "critical", "unknown".
const char* verdict_text(verdict v);

struct check_verdict {
    verdict status = verdict::unknown;
    std::string reason;             // one line for the log (English, printable)
    std::optional<int> latency_ms;  // how long the probe took on the server
    std::string evidence;           // printable excerpt of what the probe printed
};

// One verdict per check, in the list's order. A check whose line is missing or cut off is unknown
// with a reason that says so; lines that are not ours (a login script's chatter) are skipped.
std::vector<check_verdict> parse_check_output(const std::vector<check>& checks,
                                              const std::string& out,
                                              std::optional<int> exit_status);

// What an HTTP(S) request from this machine brought back (guard/http_fetch.h makes it).
struct http_fetch_answer {
    std::optional<int> status;  // the HTTP status; none when no answer came
    std::string body;           // its first bytes (http_fetch_body_bytes)
    int latency_ms = 0;         // from the request to the whole answer
    bool timed_out = false;     // the time limit ran out first
    std::string error;          // why no answer came, printable, without the URL's secrets
};
inline constexpr std::size_t http_fetch_body_bytes = 64 * 1024;

// The verdict on an http_here check from its answer: the accepted statuses, the body's keyword
// or pattern (looked for line by line, as grep does), then the latency limit (a warning).
check_verdict judge_fetch(const check& c, const http_fetch_answer& answer);

// Critical if any is, else warning if any is warning or unknown, else ok. An unknown check is not
// evidence that the service is down, so it never counts as critical; nor is it evidence that the
// service is up, so it never passes as ok.
verdict overall_verdict(const std::vector<check_verdict>& verdicts);

// A check list as INI sections "check.NAME" of key/value pairs, keys in English snake_case, and
// back. Reading takes the sections whose name starts with "check." and ignores the rest; a value
// that cannot be read or a check that is refused refuses the whole list, with the reason.
struct ini_section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
};
std::vector<ini_section> checks_to_ini(const std::vector<check>& checks);

struct checks_from_ini_result {
    std::vector<check> checks;
    std::string refusal;  // empty when read and accepted
};
checks_from_ini_result checks_from_ini(const std::vector<ini_section>& sections);

// "200-399", "200,204,301-302"; nullopt when the text is not such a list of statuses 100..599.
std::optional<std::vector<status_range>> parse_status_ranges(const std::string& text);
std::string status_ranges_text(const std::vector<status_range>& ranges);

}  // namespace vorn
