/*
 * Turns operator-defined health checks into one sh script that runs on a server, reads that
 * script's output back into one verdict per check, judges HTTP checks that are fetched locally,
 * and stores checks as INI sections. compose_check_command first has check_list_refusal validate
 * the list, then emits the helper prelude, the process counts one after another, and every other
 * server-side check in background subshells; at the end it prints each check's result line in
 * index order. parse_check_output matches those "vorn-check" lines to checks by their 1-based
 * index, decodes the hex-encoded stdout and stderr, and passes each block to judge; a check with
 * no usable line becomes unknown. checks_to_ini and checks_from_ini carry the fields of each kind
 * both ways, and loading reruns the list validation.
 */
#include "guard/checks.h"

#include "guard/guard_cycle.h"
#include "guard/http_fetch.h"
#include "guard/printable_text.h"
#include "guard/service_catalogue.h"
#include "text/utf8.h"

#include <algorithm>
#include <charconv>
#include <regex>
#include <sstream>
#include <string_view>

namespace vorn {
namespace {

// Byte bounds used by the validators below; the refusal messages in check_refusal quote the same
// figures, so the messages must change with them.
constexpr std::size_t max_name_bytes = 64;
constexpr std::size_t max_unit_bytes = 255;
constexpr std::size_t max_host_bytes = 253;
constexpr std::size_t max_url_bytes = 2048;
constexpr std::size_t max_pattern_bytes = 512;
constexpr std::size_t max_command_bytes = 4096;
// Caps evidence text and any probe output quoted inside a reason.
constexpr std::size_t max_evidence_shown = 200;
// Each body line is cut to this many bytes before judge_fetch runs regex_search on it.
constexpr std::size_t regex_line_bytes = 4096;
constexpr int timed_out_status = 124;  // what `timeout` exits with when the limit ran out

// Plain range tests instead of <cctype>, so the result never depends on the locale and no byte
// above 0x7f counts as a letter.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Only A–Z change and every other byte passes through, so lowering keeps the length and never
// splits a UTF-8 sequence.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives the case-blind form used to compare URL schemes and to detect duplicate check names.
std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// A byte-level test for C0 controls and DEL; unlike is_plain_text it accepts any byte above 0x7f,
// even invalid UTF-8.
bool has_control_byte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// Valid UTF-8 without control characters or characters that reorder a line.
bool is_plain_text(std::string_view s) {
    // Walks one code point at a time; a return of 0 from decode_utf8 counts as malformed input and
    // rejects the whole string. An empty string passes.
    while (!s.empty()) {
        char32_t cp = 0;
        const std::size_t n = decode_utf8(s, cp);
        if (n == 0 || cp < 0x20 || cp == 0x7f || breaks_or_reorders_line(cp)) return false;
        s.remove_prefix(n);
    }
    return true;
}

// Empty hosts and hosts longer than max_host_bytes are refused before the character test.
bool valid_host(const std::string& host) {
    if (host.empty() || host.size() > max_host_bytes) return false;
    // A host name, IPv4 or IPv6 literal; '/' would split bash's /dev/tcp path.
    return std::all_of(host.begin(), host.end(),
                       [](char c) {
                           // Colons let IPv6 literals through and underscores are accepted too; a
                           // leading '-' is refused by the test that follows.
                           return is_ascii_alnum(c) || c == '.' || c == '-' || c == ':' || c == '_';
                       }) &&
           host.front() != '-';
}

bool valid_url(const std::string& url) {
    if (url.size() > max_url_bytes) return false;
    const std::string lowered = ascii_lowered(url);
    std::size_t rest = 0;
    if (lowered.rfind("http://", 0) == 0) {
        rest = 7;
    } else if (lowered.rfind("https://", 0) == 0) {
        rest = 8;
    } else {
        return false;
    }
    if (rest >= url.size() || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') {
        return false;
    }
    // Spaces and controls are refused anywhere in the URL, while bytes above 0x7f are accepted.
    return std::none_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

// Compiles with the same std::regex::extended flag that judge_fetch uses, so any pattern accepted
// here also compiles there.
bool valid_regex(const std::string& pattern) {
    try {
        std::regex compiled(pattern, std::regex::extended);
        return true;
    } catch (const std::regex_error&) {
        return false;
    }
}

// Puts the check's name in front of a refusal message, in the same phrasing as the other messages.
std::string with_name(const check& c, const std::string& reason) {
    return "检查“" + c.name + "”：" + reason;
}

// A whole number in decimal, nothing else around it.
std::optional<long long> whole_number(std::string_view text) {
    // from_chars accepts a leading '-' but no '+' and no blanks, and it must consume the whole
    // text: " 5" and "5x" give nullopt, "-0" gives 0, and a value past long long gives nullopt
    // through result_out_of_range.
    long long value = 0;
    if (text.empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One operator value as one sh word: single quotes keep every byte literal but the quote itself.
std::string sh_quote(std::string_view value) {
    // Each ' becomes '\'' (close the quote, add an escaped quote, reopen), so "it's" turns into
    // 'it'\''s'. An empty value becomes '', which is still one word for the helper's positional
    // parameters.
    std::string out = "'";
    for (const char c : value) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// The helpers every check line calls. Values arrive as positional parameters, so nothing an
// operator typed (apart from their own command) is ever parsed as code. Each check runs in a
// subshell of its own, so the helpers' variables need no `local`.
constexpr const char* script_head =
    R"(vorn_d=$(mktemp -d 2>/dev/null) || { echo 'vorn-checks-error no-mktemp'; exit 0; }
trap 'rm -rf "$vorn_d"' EXIT
vorn_ms() {
  vorn_t=$(date +%s%N 2>/dev/null)
  case $vorn_t in ''|*[!0-9]*) vorn_t=$(($(date +%s) * 1000000000)) ;; esac
  echo $((vorn_t / 1000000))
}
vorn_hex() { head -c BYTES "$1" 2>/dev/null | od -An -v -tx1 | tr -d ' \n'; }
vorn_has() { command -v "$1" >/dev/null 2>&1; }
vorn_begin() { : >"$vorn_d/o$1"; : >"$vorn_d/e$1"; vorn_r=ran; vorn_s=$(vorn_ms); vorn_a=-; }
vorn_end() { vorn_l=$(($(vorn_ms) - vorn_s)); }
vorn_put() {
  vorn_o=$(vorn_hex "$vorn_d/o$1"); vorn_e=$(vorn_hex "$vorn_d/e$1")
  printf 'vorn-check %s %s %s %s %s %s end\n' "$1" "$vorn_r" "$vorn_l" "$vorn_a" "${vorn_o:--}" "${vorn_e:--}" >"$vorn_d/r$1"
}
vorn_sh() {
  vorn_begin "$1"
  if vorn_has timeout; then
    timeout "$2" sh -c "$3" >"$vorn_d/o$1" 2>"$vorn_d/e$1" </dev/null; vorn_r=$?
  else vorn_r=no-timeout; fi
  vorn_end; vorn_put "$1"
}
vorn_unit() {
  vorn_begin "$1"
  if vorn_has timeout; then
    LC_ALL=C timeout "$2" systemctl is-active -- "$3" >"$vorn_d/o$1" 2>"$vorn_d/e$1" </dev/null; vorn_r=$?
  else vorn_r=no-timeout; fi
  vorn_end; vorn_put "$1"
}
vorn_tcp() {
  vorn_begin "$1"
  if ! vorn_has timeout; then vorn_r=no-timeout
  elif ! vorn_has bash; then vorn_r=no-bash
  else
    timeout "$2" bash -c 'exec 3<>"/dev/tcp/$1/$2"' vorn-tcp "$3" "$4" >"$vorn_d/o$1" 2>"$vorn_d/e$1" </dev/null; vorn_r=$?
  fi
  vorn_end; vorn_put "$1"
}
vorn_http() {
  vorn_begin "$1"; vorn_c=000; vorn_v=-; vorn_k=-
  if ! vorn_has timeout; then vorn_r=no-timeout
  elif vorn_has curl; then
    vorn_v=curl
    vorn_c=$(timeout "$2" curl -sS -o "$vorn_d/o$1" -w '%{http_code}' "$3" 2>"$vorn_d/e$1" </dev/null); vorn_r=$?
  elif vorn_has wget; then
    vorn_v=wget
    timeout "$2" wget -q -S -O "$vorn_d/o$1" --tries=1 --max-redirect=0 "$3" 2>"$vorn_d/e$1" </dev/null; vorn_r=$?
    vorn_c=$(sed -n 's/^ *HTTP\/[0-9.]* \([0-9][0-9][0-9]\).*/\1/p' "$vorn_d/e$1" | tail -n 1)
  else vorn_r=no-http-client; fi
  vorn_end
  case $vorn_c in [1-5][0-9][0-9]) ;; *) vorn_c=000 ;; esac
  if [ "$vorn_c" != 000 ] && [ "$4" != none ]; then
    if [ "$4" = keyword ]; then LC_ALL=C grep -q -F -e "$5" "$vorn_d/o$1"
    else grep -q -E -e "$5" "$vorn_d/o$1"; fi
    case $? in 0) vorn_k=1 ;; 1) vorn_k=0 ;; *) vorn_k=e ;; esac
  fi
  vorn_a="$vorn_v:$vorn_c:$vorn_k"; vorn_put "$1"
}
)";

// The word becomes vorn_http's $4, which compares it with "none" and "keyword"; any other word
// makes the helper run grep -E.
const char* match_word(body_match m) {
    switch (m) {
        case body_match::keyword:
            return "keyword";
        case body_match::regex:
            return "regex";
        case body_match::none:
            break;
    }
    return "none";
}

// Each line reads "helper index limit args…"; the 1-based index is the helper's $1 and names its
// o/e/r files in the temporary directory. Every operator value goes through sh_quote, and the
// numbers come from to_string.
std::string check_line(const check& c, std::size_t index) {
    const std::string head = std::to_string(index) + " " + std::to_string(c.time_limit_s) + " ";
    switch (c.kind) {
        case check_kind::processes:
            // service_by_choice is dereferenced without a null test, so this relies on
            // check_refusal having already refused any choice that has no service.
            return "vorn_sh " + head + sh_quote(service_by_choice(c.service_choice)->check_command);
        case check_kind::unit:
            return "vorn_unit " + head + sh_quote(c.unit);
        case check_kind::tcp_port:
            return "vorn_tcp " + head + sh_quote(c.host) + " " + std::to_string(c.port);
        case check_kind::http:
            return "vorn_http " + head + sh_quote(c.url) + " " + match_word(c.match) + " " +
                   sh_quote(c.match == body_match::none ? std::string() : c.pattern);
        case check_kind::command:
            return "vorn_sh " + head + sh_quote(c.command);
        case check_kind::http_here:
            // http_here yields an empty line; compose_check_command also skips such checks through
            // runs_here.
            break;  // run here, never in the server's command
    }
    return {};
}

// --- reading the answer ---

std::string from_hex(std::string_view hex) {
    std::string out;
    // vorn_put prints "-" when a stream was empty, so this decodes to an empty string.
    if (hex == "-") return out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    // Decodes pair by pair, stops at the first pair that is not lowercase hex, and drops an odd
    // trailing digit: "4142" gives "AB" and "41zz42" gives "A". Uppercase is refused, matching
    // what od -tx1 prints.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) break;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// Used by parse_check_output to treat any other shape of the out and err fields as a cut-off line.
bool is_hex_field(std::string_view s) {
    return s == "-" ||
           (!s.empty() && s.size() % 2 == 0 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           }));
}

// One parsed result line: result is the helper's vorn_r (an exit status or a no-… word), aux is
// vorn_a ("-", or CLIENT:STATUS:MATCH for HTTP), and out and err hold the decoded, size-capped
// streams.
struct raw_block {
    std::string result;
    int latency_ms = 0;
    std::string aux;
    std::string out;
    std::string err;
};

// Everything up to the first CR or LF; the whole string when there is neither.
std::string first_line(const std::string& bytes) {
    return bytes.substr(0, bytes.find_first_of("\r\n"));
}

std::string shown(const std::string& bytes) {
    return printable_text(first_line(bytes), max_evidence_shown);
}

// What a probe said, for a reason: the first line of stderr, else of stdout.
std::string what_it_said(const raw_block& b) {
    // stderr is used only when its first line has text: for stderr "\nboom" the first line is
    // empty, so stdout's first line is shown.
    const std::string err = first_line(b.err);
    return shown(err.empty() ? b.out : b.err);
}

// Appends ": said" only when the probe printed something, so reasons never end in a bare colon.
std::string with_said(std::string reason, const raw_block& b) {
    const std::string said = what_it_said(b);
    if (!said.empty()) reason += ": " + said;
    return reason;
}

// Ranges are inclusive at both ends; an empty list accepts no status.
bool status_accepted(const check& c, int status) {
    return std::any_of(
        c.accepted_statuses.begin(), c.accepted_statuses.end(),
        [status](const status_range& r) { return status >= r.low && status <= r.high; });
}

// Maps one decoded result block to a verdict according to the check's kind; missing tools and
// unreadable fields give unknown, and failures of the target itself give critical.
check_verdict judge(const check& c, const raw_block& b) {
    check_verdict v;
    v.latency_ms = b.latency_ms;
    // Evidence keeps the whole stdout (falling back to stderr), not just the first line, bounded
    // by printable_text.
    v.evidence = printable_text(b.out.empty() ? b.err : b.out, max_evidence_shown);
    // The lambda writes into v and returns a copy, so each branch can end with return set(…).
    auto set = [&v](verdict status, std::string reason) {
        v.status = status;
        v.reason = std::move(reason);
        return v;
    };
    // The three no-… words come from the helpers when a tool they need is missing on the server.
    if (b.result == "no-timeout") {
        return set(verdict::unknown,
                   "the server has no timeout command, so the check cannot be run within its "
                   "time limit");
    }
    if (b.result == "no-bash") {
        return set(verdict::unknown,
                   "the server has no bash, which the port check needs for /dev/tcp");
    }
    if (b.result == "no-http-client") {
        return set(verdict::unknown, "the server has neither curl nor wget for the HTTP check");
    }
    // Any other result word must be a plain decimal exit status.
    const std::optional<long long> exit = whole_number(b.result);
    if (!exit) return set(verdict::unknown, "unreadable result word " + shown(b.result));
    const std::string limit = std::to_string(c.time_limit_s) + " s";
    // Any probe that exits 124 is treated as timed out, even if the probe chose that status
    // itself.
    const bool timed_out = *exit == timed_out_status;
    switch (c.kind) {
        case check_kind::processes: {
            if (timed_out) return set(verdict::unknown, "the count did not finish within " + limit);
            // The count is trusted only when parse_count reads a number from stdout and the exit
            // status is 0; otherwise the verdict is unknown.
            const std::optional<std::int64_t> count = parse_count(b.out);
            if (*exit != 0 || !count) {
                return set(verdict::unknown, with_said("the count gave no number (exit status " +
                                                           std::to_string(*exit) + ")",
                                                       b));
            }
            if (*count == 0) return set(verdict::critical, "no process of the service runs");
            return set(verdict::ok, std::to_string(*count) + " processes run");
        }
        case check_kind::unit: {
            if (timed_out) {
                return set(verdict::unknown, "systemctl did not answer within " + limit);
            }
            if (*exit == 0) return set(verdict::ok, "the unit is active");
            // 126 and 127 are the shell's statuses for "cannot execute" and "not found", so the
            // unit's state stays unknown.
            if (*exit == 126 || *exit == 127) {
                return set(verdict::unknown, with_said("systemctl could not run", b));
            }
            // systemctl is-active prints the unit's state word, such as "inactive" or "failed"; if
            // stdout is empty, the exit status and any stderr stand in the reason.
            const std::string word = shown(b.out);
            return set(
                verdict::critical,
                "the unit is not active: " +
                    (word.empty() ? with_said("exit status " + std::to_string(*exit), b) : word));
        }
        // A timeout is critical here, unlike for counts and units: a port that does not answer is
        // itself the failure.
        case check_kind::tcp_port: {
            const std::string where = c.host + ":" + std::to_string(c.port);
            if (timed_out) {
                return set(verdict::critical, where + " did not answer within " + limit);
            }
            if (*exit == 0) return set(verdict::ok, where + " accepts connections");
            return set(verdict::critical, with_said(where + " refuses connections", b));
        }
        // For example aux "curl:404:-" splits into client "curl", status 404 and match "-".
        case check_kind::http: {
            // CLIENT:STATUS:MATCH
            const std::size_t first = b.aux.find(':');
            // The second colon is searched for only after a first one is found; without either,
            // the field is unreadable.
            const std::size_t second =
                first == std::string::npos ? first : b.aux.find(':', first + 1);
            if (second == std::string::npos) {
                return set(verdict::unknown, "unreadable HTTP result " + shown(b.aux));
            }
            const std::string client = b.aux.substr(0, first);
            const std::optional<long long> status =
                whole_number(b.aux.substr(first + 1, second - first - 1));
            const std::string matched = b.aux.substr(second + 1);
            if (!status) return set(verdict::unknown, "unreadable HTTP status " + shown(b.aux));
            if (timed_out) {
                return set(verdict::critical,
                           "no HTTP answer within " + limit + " (" + client + ")");
            }
            // The helper turns any code outside 100–599 into 000, so 0 here means no HTTP answer
            // came back at all.
            if (*status == 0) {
                return set(verdict::critical,
                           with_said("no HTTP answer (" + client + " exit status " +
                                         std::to_string(*exit) + ")",
                                     b));
            }
            const std::string http_status = "HTTP " + std::to_string(*status);
            if (!status_accepted(c, static_cast<int>(*status))) {
                return set(verdict::critical,
                           http_status + ", not one of " + status_ranges_text(c.accepted_statuses));
            }
            if (c.match != body_match::none) {
                const std::string what = c.match == body_match::keyword ? "keyword" : "pattern";
                // The helper writes "1" for a grep match and "0" for none; anything else ("e", or
                // "-" when grep never ran) leaves the verdict unknown.
                if (matched == "0") {
                    return set(verdict::critical, http_status + ", but the body lacks the " + what +
                                                      " " + printable_text(c.pattern, 80));
                }
                if (matched != "1") {
                    return set(verdict::unknown,
                               http_status + ", but grep could not apply the " + what);
                }
            }
            const std::string took = " in " + std::to_string(b.latency_ms) + " ms";
            // A latency limit of 0 turns the check off; latency is the helper's wall time for the
            // whole fetch, in ms.
            if (c.latency_limit_ms > 0 && b.latency_ms > c.latency_limit_ms) {
                return set(verdict::warning, http_status + took + ", slower than " +
                                                 std::to_string(c.latency_limit_ms) + " ms");
            }
            return set(verdict::ok, http_status + took);
        }
        case check_kind::http_here:
            return set(verdict::unknown, "not a check the server runs");
        // Exit statuses 0, 1, 2 and 3 map to ok, warning, critical and unknown; a timeout was
        // already handled above.
        case check_kind::command: {
            if (timed_out)
                return set(verdict::unknown, "the command did not finish within " + limit);
            const std::string said = shown(b.out);
            const std::string reason = said.empty() ? "exit status " + std::to_string(*exit) : said;
            switch (*exit) {
                case 0:
                    return set(verdict::ok, reason);
                case 1:
                    return set(verdict::warning, reason);
                case 2:
                    return set(verdict::critical, reason);
                case 3:
                    return set(verdict::unknown, reason);
                default:
                    return set(verdict::unknown, "exit status " + std::to_string(*exit) +
                                                     " is none of 0..3" +
                                                     (said.empty() ? "" : ": " + said));
            }
        }
    }
    // Reached only when kind holds a value outside the enum; v is then returned with its default
    // fields.
    return v;
}

// --- INI ---

const char* kind_word(check_kind kind) {
    // These words are the stored "kind" values in conf.ini, so renaming one makes saved checks
    // unreadable.
    switch (kind) {
        case check_kind::processes:
            return "processes";
        case check_kind::unit:
            return "unit";
        case check_kind::tcp_port:
            return "tcp_port";
        case check_kind::http:
            return "http";
        case check_kind::command:
            return "command";
        case check_kind::http_here:
            return "http_here";
    }
    return "";
}

// An exact, case-sensitive inverse of kind_word; any unknown word gives nullopt.
std::optional<check_kind> kind_from_word(const std::string& word) {
    for (const check_kind kind : {check_kind::processes, check_kind::unit, check_kind::tcp_port,
                                  check_kind::http, check_kind::command, check_kind::http_here}) {
        if (word == kind_word(kind)) return kind;
    }
    return std::nullopt;
}

// Sections whose names start with this prefix hold checks, and the rest of the section name is the
// check's name.
constexpr const char* section_prefix = "check.";

}  // namespace

bool valid_unit_name(const std::string& unit) {
    if (unit.empty() || unit.size() > max_unit_bytes) return false;
    if (unit.front() == '.' || unit.front() == '@') return false;
    if (std::count(unit.begin(), unit.end(), '@') > 1) return false;
    return std::all_of(unit.begin(), unit.end(), [](char c) {
        return is_ascii_alnum(c) || c == ':' || c == '-' || c == '_' || c == '.' || c == '\\' ||
               c == '@';
    });
}

// Returns an empty string for a valid check, and otherwise the message for the first rule that
// fails, checked in the order below.
std::string check_refusal(const check& c) {
    if (c.name.empty()) return "检查名称不能为空";
    if (c.name.size() > max_name_bytes) return "检查名称不能超过64个字节";
    // Brackets would clash with the [section] header syntax the name is stored in, and edge spaces
    // would be ambiguous once written to INI.
    if (!is_plain_text(c.name) || c.name.find_first_of("[]") != std::string::npos ||
        c.name.front() == ' ' || c.name.back() == ' ') {
        return "检查名称不能包含控制字符或方括号，也不能以空格开头或结尾";
    }
    // The limit must lie in 1..max_time_limit_s before the kind's own rules are applied.
    if (c.time_limit_s < 1 || c.time_limit_s > max_time_limit_s) {
        return with_name(c, "时间限制必须是1到10之间的整数（秒）");
    }
    switch (c.kind) {
        case check_kind::processes:
            if (service_by_choice(c.service_choice) == nullptr) {
                return with_name(c, "进程检查的服务编号必须是1到5之间的整数");
            }
            break;
        case check_kind::unit:
            if (!valid_unit_name(c.unit)) {
                return with_name(c,
                                 "单元名只能由字母、数字和 : - _ . \\ @ 组成，不超过255个字符，"
                                 "不以 . 或 @ 开头，且最多一个 @");
            }
            break;
        case check_kind::tcp_port:
            if (!valid_host(c.host)) {
                return with_name(c, "主机必须是主机名、IPv4或IPv6地址（字母、数字和 . - : _）");
            }
            if (c.port < 1 || c.port > 65535) return with_name(c, "端口必须是1到65535之间的整数");
            break;
        case check_kind::http:
        case check_kind::http_here:
            if (!valid_url(c.url)) {
                return with_name(c,
                                 "URL必须以http://或https://开头并带主机，不能含空白或控制字符，"
                                 "且不超过2048个字节");
            }
            // Refused when the list is empty or when any range leaves 100–599 or has low above
            // high.
            if (c.accepted_statuses.empty() ||
                std::any_of(c.accepted_statuses.begin(), c.accepted_statuses.end(),
                            [](const status_range& r) {
                                return r.low < 100 || r.high > 599 || r.low > r.high;
                            })) {
                return with_name(c, "可接受的状态码必须是100到599之间的数或范围，如200-399");
            }
            if (c.match != body_match::none) {
                // The pattern is tested only when a body match is set; an unused pattern is not
                // validated.
                if (c.pattern.empty() || c.pattern.size() > max_pattern_bytes ||
                    has_control_byte(c.pattern)) {
                    return with_name(
                        c, "关键字或正则表达式不能为空、不能含控制字符，且不超过512个字节");
                }
                if (c.match == body_match::regex && !valid_regex(c.pattern)) {
                    return with_name(c, "正则表达式无效（应为POSIX扩展正则表达式）");
                }
            }
            // The latency limit may not exceed the time limit in ms: with a 3 s limit, at most
            // 3000.
            if (c.latency_limit_ms < 0 || c.latency_limit_ms > c.time_limit_s * 1000) {
                return with_name(c, "延迟上限必须是0（不限）到时间限制之间的整数（毫秒）");
            }
            break;
        case check_kind::command:
            if (c.command.empty() || c.command.size() > max_command_bytes) {
                return with_name(c, "命令不能为空，且不超过4096个字节");
            }
            // An INI value is one line; several commands join with ';' or '&&'.
            if (c.command.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
                return with_name(c, "命令不能包含换行或NUL字节（多条命令可用 ; 或 && 连接）");
            }
            break;
    }
    return {};
}

// Worst-case wall time: process counts run one after another, so their limits add up, while the
// other checks run together, so only the longest counts. Counts of 2 and 3 s with a 5 s port check
// and a 4 s HTTP check give 5 + 5 = 10.
int check_list_seconds(const std::vector<check>& checks) {
    int counts = 0;
    int longest_other = 0;
    for (const check& c : checks) {
        if (runs_here(c)) continue;  // not part of the server's command
        if (c.kind == check_kind::processes) {
            counts += c.time_limit_s;
        } else {
            longest_other = std::max(longest_other, c.time_limit_s);
        }
    }
    return counts + longest_other;
}

std::string check_list_refusal(const std::vector<check>& checks) {
    if (checks.empty()) return "至少需要一项检查";
    if (checks.size() > max_checks) return "最多只能有32项检查";
    // Each check is validated before its name is compared with the earlier names, so the first
    // problem in list order is the one reported.
    for (std::size_t i = 0; i < checks.size(); ++i) {
        if (std::string why = check_refusal(checks[i]); !why.empty()) return why;
        // INI section names do not tell case apart.
        for (std::size_t j = 0; j < i; ++j) {
            // For example "Web" and "web" clash. The pairwise scan is quadratic, which stays small
            // because the list length is bounded above.
            if (ascii_lowered(checks[j].name) == ascii_lowered(checks[i].name)) {
                return "检查名称重复：" + checks[i].name;
            }
        }
    }
    // Computed only after every check has passed, so all time limits are already within range.
    const int seconds = check_list_seconds(checks);
    if (seconds > max_check_list_seconds) {
        return "这些检查最长共需" + std::to_string(seconds) +
               "秒（进程检查依次运行，其余同时运行），不能超过12秒：请缩短时间限制";
    }
    return {};
}

composed_check_command compose_check_command(const std::vector<check>& checks) {
    composed_check_command composed;
    // A refused list leaves command empty, so callers must check refusal first.
    composed.refusal = check_list_refusal(checks);
    if (!composed.refusal.empty()) return composed;
    std::string head = script_head;
    const std::string bytes_marker = "BYTES";
    // Swaps the BYTES placeholder in vorn_hex for evidence_bytes, so head -c caps each stream;
    // script_head contains the marker exactly once.
    head.replace(head.find(bytes_marker), bytes_marker.size(), std::to_string(evidence_bytes));
    std::string& cmd = composed.command;
    cmd = head;
    // Counts first and alone: while they run, no other check's process is there to be counted.
    for (std::size_t i = 0; i < checks.size(); ++i) {
        if (checks[i].kind == check_kind::processes) {
            // A foreground subshell: the next count starts only after this one has ended.
            cmd += "(" + check_line(checks[i], i + 1) + ")\n";
        }
    }
    for (std::size_t i = 0; i < checks.size(); ++i) {
        if (checks[i].kind != check_kind::processes && !runs_here(checks[i])) {
            // Each backgrounded subshell writes only its own o/e/r files, so parallel checks never
            // share output.
            cmd += "(" + check_line(checks[i], i + 1) + ") &\n";
        }
    }
    // Waits for every background check before any result is printed.
    cmd += "wait\n";
    cmd += "for vorn_i in";
    for (std::size_t i = 0; i < checks.size(); ++i) cmd += " " + std::to_string(i + 1);
    // Results are printed in index order; an index with no r file (such as an http_here check)
    // prints nothing, because cat's error goes to /dev/null.
    cmd += "; do cat \"$vorn_d/r$vorn_i\" 2>/dev/null; done\n";
    // The done marker carries the total number of checks, including those run here.
    cmd += "echo 'vorn-checks-done " + std::to_string(checks.size()) + "'\n";
    // Exits 0 so the command's status never reflects the checks' results.
    cmd += "exit 0\n";
    return composed;
}

const char* verdict_text(verdict v) {
    switch (v) {
        case verdict::ok:
            return "ok";
        case verdict::warning:
            return "warning";
        case verdict::critical:
            return "critical";
        case verdict::unknown:
            break;
    }
    return "unknown";
}

std::vector<check_verdict> parse_check_output(const std::vector<check>& checks,
                                              const std::string& out,
                                              std::optional<int> exit_status) {
    // blocks holds the good line for each check by position; cut marks checks whose line named a
    // valid index but was malformed.
    std::vector<std::optional<raw_block>> blocks(checks.size());
    std::vector<bool> cut(checks.size(), false);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Other lines, such as vorn-checks-error and vorn-checks-done, are skipped here.
        if (line.rfind("vorn-check ", 0) != 0) continue;
        std::istringstream fields(line);
        std::vector<std::string> words;
        // Every field is a single word or hex, so a good line has exactly 8 words: "vorn-check 2 0
        // 15 - 6f6b0a - end" gives check 2, result "0", 15 ms, aux "-", out "ok\n" and empty err.
        for (std::string word; fields >> word;) words.push_back(word);
        const std::optional<long long> index =
            words.size() > 1 ? whole_number(words[1]) : std::nullopt;
        if (!index || *index < 1 || static_cast<std::size_t>(*index) > checks.size()) continue;
        const std::size_t at = static_cast<std::size_t>(*index) - 1;
        // Only a good line fills blocks, so a malformed line sets cut but a later good line for
        // the same index is still accepted.
        if (blocks[at]) continue;  // the first line for a check counts
        const std::optional<long long> latency =
            words.size() > 3 ? whole_number(words[3]) : std::nullopt;
        if (words.size() != 8 || words[7] != "end" || !latency || *latency < 0 ||
            !is_hex_field(words[5]) || !is_hex_field(words[6])) {
            cut[at] = true;
            continue;
        }
        raw_block b;
        b.result = words[2];
        // The clamp keeps the narrowing to int from overflowing on a huge latency.
        b.latency_ms = static_cast<int>(std::min<long long>(*latency, 1'000'000'000));
        b.aux = words[4];
        b.out = from_hex(words[5]);
        b.err = from_hex(words[6]);
        blocks[at] = std::move(b);
    }
    // Added to every missing-result reason, so it can be told apart from a normal finish.
    const std::string ended =
        exit_status ? "the command ended with exit status " + std::to_string(*exit_status)
                    : "the command ended without an exit status";
    std::vector<check_verdict> verdicts;
    verdicts.reserve(checks.size());
    for (std::size_t i = 0; i < checks.size(); ++i) {
        if (blocks[i]) {
            verdicts.push_back(judge(checks[i], *blocks[i]));
            continue;
        }
        check_verdict v;
        v.status = verdict::unknown;
        // cut means a line for the check arrived but failed the shape test; otherwise no line
        // named the check at all.
        v.reason = cut[i] ? "its result came back cut off (" + ended + ")"
                          : "no result came back for it (" + ended + ")";
        verdicts.push_back(std::move(v));
    }
    return verdicts;
}

// Judges an HTTP answer fetched locally with the same status, body and latency rules as judge
// applies to the server's answer; a missing status is always critical.
check_verdict judge_fetch(const check& c, const http_fetch_answer& answer) {
    check_verdict v;
    v.latency_ms = answer.latency_ms;
    // The body is cut to max_evidence_shown bytes before printable_text, so a large page is never
    // scanned whole.
    v.evidence = printable_text(answer.body.substr(0, max_evidence_shown), max_evidence_shown);
    auto set = [&v](verdict status, std::string reason) {
        v.status = status;
        v.reason = std::move(reason);
        return v;
    };
    const std::string limit = std::to_string(c.time_limit_s) + " s";
    if (!answer.status) {
        const std::string from = "no HTTP answer here from " + url_for_log(c.url);
        // A timeout and a transport error get separate reasons, and both are critical.
        if (answer.timed_out) return set(verdict::critical, from + " within " + limit);
        std::string reason = from;
        if (!answer.error.empty()) reason += ": " + printable_text(answer.error, 200);
        return set(verdict::critical, reason);
    }
    const std::string http_status = "HTTP " + std::to_string(*answer.status);
    if (!status_accepted(c, *answer.status)) {
        return set(verdict::critical,
                   http_status + ", not one of " + status_ranges_text(c.accepted_statuses));
    }
    if (c.match != body_match::none) {
        bool found = false;
        if (c.match == body_match::keyword) {
            // A byte-exact, case-sensitive substring search over the whole body.
            found = answer.body.find(c.pattern) != std::string::npos;
        } else {
            // Compiled anew on each call; valid_regex in check_refusal ensures that it compiles
            // for a check that passed validation.
            const std::regex compiled(c.pattern, std::regex::extended);
            std::istringstream lines(answer.body);
            // Long lines are looked at in their first bytes only: the regex engine recurses
            // per character and must not run out of stack on a minified page.
            for (std::string line; !found && std::getline(lines, line);) {
                if (line.size() > regex_line_bytes) line.resize(regex_line_bytes);
                found = std::regex_search(line, compiled);
            }
        }
        if (!found) {
            const std::string what = c.match == body_match::keyword ? "keyword" : "pattern";
            return set(verdict::critical, http_status + ", but the body lacks the " + what + " " +
                                              printable_text(c.pattern, 80));
        }
    }
    const std::string took = " in " + std::to_string(answer.latency_ms) + " ms";
    if (c.latency_limit_ms > 0 && answer.latency_ms > c.latency_limit_ms) {
        return set(verdict::warning, http_status + took + ", slower than " +
                                         std::to_string(c.latency_limit_ms) + " ms");
    }
    return set(verdict::ok, http_status + took);
}

verdict overall_verdict(const std::vector<check_verdict>& verdicts) {
    bool warned = false;
    for (const check_verdict& v : verdicts) {
        // A critical verdict anywhere wins at once; unknown counts the same as warning, and an
        // empty list gives ok.
        if (v.status == verdict::critical) return verdict::critical;
        if (v.status == verdict::warning || v.status == verdict::unknown) warned = true;
    }
    return warned ? verdict::warning : verdict::ok;
}

// Parses a comma-separated list of codes or low-high ranges, trimming spaces around each item; any
// bad item refuses the whole text.
std::optional<std::vector<status_range>> parse_status_ranges(const std::string& text) {
    std::vector<status_range> ranges;
    std::size_t start = 0;
    // The loop condition start <= size means empty text yields one empty item and so nullopt; a
    // trailing comma is refused the same way.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string item = text.substr(start, comma - start);
        // With an all-space item, find_first_not_of gives npos and the erase clears the item,
        // which then fails as an empty number.
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        const std::size_t dash = item.find('-');
        // For example "200-299, 301" gives {200,299} and {301,301}; "-5" splits into an empty low
        // and is refused.
        const auto low = whole_number(item.substr(0, dash));
        const auto high = dash == std::string::npos ? low : whole_number(item.substr(dash + 1));
        if (!low || !high || *low < 100 || *high > 599 || *low > *high) return std::nullopt;
        ranges.push_back({static_cast<int>(*low), static_cast<int>(*high)});
        // When no comma is left, comma equals size, so start becomes size + 1 and the loop ends.
        start = comma + 1;
    }
    return ranges;
}

// The inverse of parse_status_ranges: {200,299},{301,301} becomes "200-299,301", which parses back
// to the same ranges.
std::string status_ranges_text(const std::vector<status_range>& ranges) {
    std::string text;
    for (const status_range& r : ranges) {
        if (!text.empty()) text += ",";
        text += std::to_string(r.low);
        if (r.high != r.low) text += "-" + std::to_string(r.high);
    }
    return text;
}

// Writes only the keys of each check's kind; a body key is written only when a match is set, and
// at most one of the two.
std::vector<ini_section> checks_to_ini(const std::vector<check>& checks) {
    std::vector<ini_section> sections;
    for (const check& c : checks) {
        ini_section s;
        s.name = section_prefix + c.name;
        auto put = [&s](const char* key, std::string value) {
            s.values.emplace_back(key, std::move(value));
        };
        put("kind", kind_word(c.kind));
        put("time_limit_seconds", std::to_string(c.time_limit_s));
        switch (c.kind) {
            case check_kind::processes:
                put("service", std::to_string(c.service_choice));
                break;
            case check_kind::unit:
                put("unit", c.unit);
                break;
            case check_kind::tcp_port:
                put("host", c.host);
                put("port", std::to_string(c.port));
                break;
            case check_kind::http:
            case check_kind::http_here:
                put("url", c.url);
                put("accepted_statuses", status_ranges_text(c.accepted_statuses));
                if (c.match == body_match::keyword) put("body_keyword", c.pattern);
                if (c.match == body_match::regex) put("body_regex", c.pattern);
                put("latency_limit_ms", std::to_string(c.latency_limit_ms));
                break;
            case check_kind::command:
                put("command", c.command);
                break;
        }
        sections.push_back(std::move(s));
    }
    return sections;
}

checks_from_ini_result checks_from_ini(const std::vector<ini_section>& sections) {
    checks_from_ini_result result;
    // refuse clears the checks already read, so a refusal never comes with a partial list.
    auto refuse = [&result](std::string why) {
        result.checks.clear();
        result.refusal = std::move(why);
        return result;
    };
    for (const ini_section& s : sections) {
        // Sections without the check prefix belong to other settings and are skipped.
        if (s.name.rfind(section_prefix, 0) != 0) continue;
        check c;
        c.name = s.name.substr(std::string_view(section_prefix).size());
        auto value = [&s](const char* key) -> std::optional<std::string> {
            for (const auto& [k, v] : s.values) {
                if (k == key) return v;
            }
            return std::nullopt;
        };
        // A missing key leaves the field's default in place. Values beyond ±1,000,000,000 are
        // refused before the narrowing to int, and the real ranges are enforced later by
        // check_list_refusal.
        auto number = [&](const char* key, int& into, const char* why) -> std::string {
            const std::optional<std::string> text = value(key);
            if (!text) return {};
            const std::optional<long long> n = whole_number(*text);
            if (!n || *n < -1'000'000'000 || *n > 1'000'000'000) return with_name(c, why);
            into = static_cast<int>(*n);
            return {};
        };
        const std::optional<std::string> kind = value("kind");
        // A missing kind key and an unknown word are refused alike.
        const std::optional<check_kind> parsed_kind = kind ? kind_from_word(*kind) : std::nullopt;
        if (!parsed_kind) {
            return refuse(
                with_name(c, "类型必须是processes、unit、tcp_port、http、http_here或command之一"));
        }
        c.kind = *parsed_kind;
        if (std::string why =
                number("time_limit_seconds", c.time_limit_s, "时间限制必须是1到10之间的整数（秒）");
            !why.empty()) {
            return refuse(why);
        }
        switch (c.kind) {
            case check_kind::processes: {
                int choice = 0;
                if (std::string why =
                        number("service", choice, "进程检查的服务编号必须是1到5之间的整数");
                    !why.empty()) {
                    return refuse(why);
                }
                c.service_choice = choice;
                break;
            }
            case check_kind::unit:
                // Missing string keys become empty, which check_refusal later refuses.
                c.unit = value("unit").value_or("");
                break;
            case check_kind::tcp_port:
                c.host = value("host").value_or("");
                if (std::string why = number("port", c.port, "端口必须是1到65535之间的整数");
                    !why.empty()) {
                    return refuse(why);
                }
                break;
            case check_kind::http:
            case check_kind::http_here: {
                c.url = value("url").value_or("");
                // Without accepted_statuses the check keeps its default ranges.
                if (const auto text = value("accepted_statuses")) {
                    const auto ranges = parse_status_ranges(*text);
                    if (!ranges) {
                        return refuse(
                            with_name(c, "可接受的状态码必须是100到599之间的数或范围，如200-399"));
                    }
                    c.accepted_statuses = *ranges;
                }
                const auto keyword = value("body_keyword");
                const auto regex = value("body_regex");
                // Setting both body keys is refused rather than letting one of them win silently.
                if (keyword && regex) {
                    return refuse(with_name(c, "关键字和正则表达式只能设置其中一项"));
                }
                if (keyword) {
                    c.match = body_match::keyword;
                    c.pattern = *keyword;
                } else if (regex) {
                    c.match = body_match::regex;
                    c.pattern = *regex;
                }
                if (std::string why = number("latency_limit_ms", c.latency_limit_ms,
                                             "延迟上限必须是0（不限）到时间限制之间的整数（毫秒）");
                    !why.empty()) {
                    return refuse(why);
                }
                break;
            }
            case check_kind::command:
                c.command = value("command").value_or("");
                break;
        }
        result.checks.push_back(std::move(c));
    }
    // A file without checks is a guard without them, not a refusal.
    if (result.checks.empty()) return result;
    // The whole list is validated, with duplicate names and the time budget included, before
    // anything is returned.
    if (std::string why = check_list_refusal(result.checks); !why.empty()) return refuse(why);
    return result;
}

}  // namespace vorn
