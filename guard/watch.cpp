#include "guard/watch.h"

#include "guard/printable_text.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace vorn {
namespace {

bool shell_safe(const std::string& word) {
    return std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.' || c == '@' || c == ':';
    });
}

std::optional<int> whole_number(const std::string& text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string sh_quoted(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

constexpr const char* evidence_status_marker = "vorn-evidence-status";
constexpr const char* evidence_journal_marker = "vorn-evidence-journal";
constexpr const char* evidence_end_marker = "vorn-evidence-end";

constexpr const char* grace_refusal = "宽限时间必须是0到600之间的整数（秒）";

}  // namespace

std::string default_restart_command(const std::string& unit) {
    if (shell_safe(unit)) return "sudo systemctl restart " + unit;
    std::string quoted = "'";
    for (const char c : unit) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "sudo systemctl restart " + quoted + "'";
}

std::string watch_refusal(const watch_settings& w) {
    if (!w.unit.empty() && !valid_unit_name(w.unit)) {
        return "服务单元名只能由字母、数字和 : - _ . \\ @ 组成，不超过255个字符，不以 . 或 @ "
               "开头，且最多一个 @";
    }
    if (w.restart_command.size() > max_restart_command_bytes) {
        return "重启命令不能超过4096个字节";
    }
    if (w.restart_command.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
        return "重启命令不能包含换行或NUL字节（多条命令可用 ; 或 && 连接）";
    }
    if (w.grace_seconds < 0 || w.grace_seconds > max_grace_seconds) return grace_refusal;
    if (!w.checks.empty()) return check_list_refusal(w.checks);
    return {};
}

std::vector<check> effective_checks(const watch_settings& w) {
    if (!w.checks.empty() || w.unit.empty()) return w.checks;
    check state;
    state.name = w.unit;
    state.kind = check_kind::unit;
    state.unit = w.unit;
    return {state};
}

std::vector<ini_section> watch_to_ini(const watch_settings& w) {
    std::vector<ini_section> sections;
    ini_section head{watch_section, {}};
    if (!w.unit.empty()) head.values.emplace_back("unit", w.unit);
    if (!w.restart_command.empty()) head.values.emplace_back("restart_command", w.restart_command);
    if (w.grace_seconds != default_grace_seconds) {
        head.values.emplace_back("grace_seconds", std::to_string(w.grace_seconds));
    }
    if (!head.values.empty()) sections.push_back(std::move(head));
    for (ini_section& s : checks_to_ini(w.checks)) sections.push_back(std::move(s));
    return sections;
}

watch_from_ini_result watch_from_ini(const std::vector<ini_section>& sections) {
    watch_from_ini_result result;
    auto refuse = [&result](std::string why) {
        result.watch = watch_settings{};
        result.refusal = std::move(why);
        return result;
    };
    for (const ini_section& s : sections) {
        if (s.name != watch_section) continue;
        for (const auto& [key, value] : s.values) {
            if (key == "unit") {
                result.watch.unit = value;
            } else if (key == "restart_command") {
                result.watch.restart_command = value;
            } else if (key == "grace_seconds") {
                const std::optional<int> n = whole_number(value);
                if (!n) return refuse(grace_refusal);
                result.watch.grace_seconds = *n;
            }
        }
    }
    checks_from_ini_result checks = checks_from_ini(sections);
    if (!checks.refusal.empty()) return refuse(checks.refusal);
    result.watch.checks = std::move(checks.checks);
    if (std::string why = watch_refusal(result.watch); !why.empty()) return refuse(why);
    return result;
}

std::vector<std::string> parse_unit_list(const std::string& out) {
    std::vector<std::string> units;
    std::size_t from = 0;
    while (from < out.size()) {
        std::size_t end = out.find('\n', from);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(from, end - from);
        from = end + 1;
        // A failed unit may carry systemd's bullet before its name.
        for (const std::string mark : {"\xe2\x97\x8f", "*"}) {
            const std::size_t first = line.find_first_not_of(' ');
            if (first != std::string::npos && line.compare(first, mark.size(), mark) == 0) {
                line.erase(0, first + mark.size());
            }
        }
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        const std::string name = line.substr(start, line.find(' ', start) - start);
        if (valid_unit_name(name) && std::find(units.begin(), units.end(), name) == units.end()) {
            units.push_back(name);
        }
    }
    return units;
}

std::string unit_known_command(const std::string& unit) {
    std::string quoted = "'";
    for (const char c : unit) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "LC_ALL=C systemctl cat -- " + quoted + "' >/dev/null";
}

std::string unit_evidence_command(const std::string& unit) {
    const std::string u = sh_quoted(unit);
    const std::string limit = std::to_string(evidence_time_limit_s);
    // Without timeout the commands still run: the SSH layer bounds the whole command.
    return std::string("vorn_t=; command -v timeout >/dev/null 2>&1 && vorn_t='timeout ") + limit +
           "'\n"
           "echo " +
           evidence_status_marker +
           "\n"
           "LC_ALL=C $vorn_t systemctl status --no-pager --lines=0 -- " +
           u + " 2>&1 </dev/null | head -n " + std::to_string(evidence_status_lines) +
           "\n"
           "echo " +
           evidence_journal_marker +
           "\n"
           "LC_ALL=C $vorn_t journalctl --no-pager -n " +
           std::to_string(evidence_journal_lines) + " --unit=" + u + " 2>&1 </dev/null | tail -n " +
           std::to_string(evidence_journal_lines) +
           "\n"
           "echo " +
           evidence_end_marker + "\n";
}

unit_evidence parse_unit_evidence(const std::string& out) {
    unit_evidence e;
    std::vector<std::string>* into = nullptr;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == evidence_status_marker) {
            into = &e.status_lines;
            continue;
        }
        if (line == evidence_journal_marker) {
            into = &e.journal_lines;
            continue;
        }
        if (line == evidence_end_marker) break;
        if (into == nullptr) continue;  // a login script's chatter before the first marker
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        into->push_back(printable_text(line, evidence_line_bytes));
    }
    if (e.status_lines.size() > evidence_status_lines) e.status_lines.resize(evidence_status_lines);
    if (e.journal_lines.size() > evidence_journal_lines) {
        e.journal_lines.erase(
            e.journal_lines.begin(),
            e.journal_lines.end() - static_cast<std::ptrdiff_t>(evidence_journal_lines));
    }
    return e;
}

}  // namespace vorn
