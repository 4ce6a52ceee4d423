#include "guard/checks.h"
#include "guard/http_fetch.h"
#include "guard/service_catalogue.h"

#include "support/files.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using vorn::body_match;
using vorn::check;
using vorn::check_kind;
using vorn::check_verdict;
using vorn::verdict;
using vorn::test::read_file;
using vorn::test::shell_quote;
using vorn::test::temp_dir;

check processes_check(std::string name, int choice) {
    check c;
    c.name = std::move(name);
    c.kind = check_kind::processes;
    c.service_choice = choice;
    return c;
}

check unit_check(std::string name, std::string unit) {
    check c;
    c.name = std::move(name);
    c.kind = check_kind::unit;
    c.unit = std::move(unit);
    return c;
}

check tcp_check(std::string name, std::string host, int port) {
    check c;
    c.name = std::move(name);
    c.kind = check_kind::tcp_port;
    c.host = std::move(host);
    c.port = port;
    return c;
}

check http_check(std::string name, std::string url, body_match match = body_match::none,
                 std::string pattern = {}) {
    check c;
    c.name = std::move(name);
    c.kind = check_kind::http;
    c.url = std::move(url);
    c.match = match;
    c.pattern = std::move(pattern);
    return c;
}

check command_check(std::string name, std::string command, int limit = 5) {
    check c;
    c.name = std::move(name);
    c.kind = check_kind::command;
    c.command = std::move(command);
    c.time_limit_s = limit;
    return c;
}

std::string hex(const std::string& bytes) {
    if (bytes.empty()) return "-";
    std::string out;
    char pair[3];
    for (const char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        out += pair;
    }
    return out;
}

// One line as the composed command prints it.
std::string line(int index, const std::string& result, int ms, const std::string& aux,
                 const std::string& out, const std::string& err = {}) {
    return "vorn-check " + std::to_string(index) + " " + result + " " + std::to_string(ms) + " " +
           aux + " " + hex(out) + " " + hex(err) + " end\n";
}

// --- reading the answer ---

TEST(CheckOutput, EveryKindAndResultGivesItsVerdict) {
    check http = http_check("web", "http://127.0.0.1/");
    check keyword = http_check("kw", "http://127.0.0.1/", body_match::keyword, "welcome");
    check slow = http_check("slow", "http://127.0.0.1/");
    slow.latency_limit_ms = 300;
    check only_204 = http_check("204", "http://127.0.0.1/");
    only_204.accepted_statuses = {{204, 204}};
    struct row {
        check c;
        std::string result;
        std::string aux;
        std::string out;
        std::string err;
        verdict expected;
        std::string reason_part;
    };
    const row rows[] = {
        {processes_check("p", 2), "0", "-", "1\n", "", verdict::ok, "1 processes run"},
        {processes_check("p", 2), "0", "-", "0\n", "", verdict::critical, "no process"},
        {processes_check("p", 2), "0", "-", "", "", verdict::unknown, "no number"},
        {processes_check("p", 2), "2", "-", "", "ps: bad", verdict::unknown, "ps: bad"},
        {processes_check("p", 2), "124", "-", "", "", verdict::unknown, "within 5 s"},
        {unit_check("u", "nginx"), "0", "-", "active\n", "", verdict::ok, "active"},
        {unit_check("u", "nginx"), "3", "-", "inactive\n", "", verdict::critical,
         "not active: inactive"},
        {unit_check("u", "nginx"), "3", "-", "failed\n", "", verdict::critical, "failed"},
        {unit_check("u", "nginx"), "127", "-", "", "timeout: failed to run command 'systemctl'",
         verdict::unknown, "systemctl could not run: timeout: failed"},
        {unit_check("u", "nginx"), "124", "-", "", "", verdict::unknown, "did not answer"},
        {tcp_check("t", "db", 5432), "0", "-", "", "", verdict::ok, "db:5432 accepts"},
        {tcp_check("t", "db", 5432), "1", "-", "", "bash: connect: Connection refused\n",
         verdict::critical, "refuses connections: bash: connect: Connection refused"},
        {tcp_check("t", "db", 5432), "124", "-", "", "", verdict::critical,
         "did not answer within 5 s"},
        {tcp_check("t", "db", 5432), "no-bash", "-", "", "", verdict::unknown, "no bash"},
        {tcp_check("t", "db", 5432), "no-timeout", "-", "", "", verdict::unknown,
         "no timeout command"},
        {http, "0", "curl:200:-", "<html>", "", verdict::ok, "HTTP 200"},
        {http, "0", "curl:302:-", "", "", verdict::ok, "HTTP 302"},
        {http, "0", "curl:502:-", "Bad Gateway", "", verdict::critical,
         "HTTP 502, not one of 200-399"},
        {http, "8", "wget:502:-", "", "  HTTP/1.1 502 Bad Gateway", verdict::critical, "HTTP 502"},
        {http, "7", "curl:000:-", "", "curl: (7) Failed to connect", verdict::critical,
         "no HTTP answer (curl exit status 7): curl: (7) Failed to connect"},
        {http, "124", "curl:000:-", "", "", verdict::critical, "no HTTP answer within 5 s"},
        {http, "no-http-client", "-:000:-", "", "", verdict::unknown, "neither curl nor wget"},
        {keyword, "0", "curl:200:1", "welcome", "", verdict::ok, "HTTP 200"},
        {keyword, "0", "curl:200:0", "hello", "", verdict::critical,
         "the body lacks the keyword welcome"},
        {keyword, "0", "curl:200:e", "", "", verdict::unknown, "grep could not apply"},
        {slow, "0", "curl:200:-", "", "", verdict::warning, "slower than 300 ms"},
        {only_204, "0", "curl:200:-", "", "", verdict::critical, "not one of 204"},
        {command_check("c", "x"), "0", "-", "OK - fine\nmore", "", verdict::ok, "OK - fine"},
        {command_check("c", "x"), "1", "-", "WARNING - disk 85%\n", "", verdict::warning,
         "WARNING - disk 85%"},
        {command_check("c", "x"), "2", "-", "CRITICAL - down\n", "", verdict::critical,
         "CRITICAL - down"},
        {command_check("c", "x"), "3", "-", "", "", verdict::unknown, "exit status 3"},
        {command_check("c", "x"), "7", "-", "odd\n", "", verdict::unknown,
         "exit status 7 is none of 0..3: odd"},
        {command_check("c", "x"), "127", "-", "", "sh: 1: nope: not found", verdict::unknown,
         "exit status 127"},
        {command_check("c", "x"), "124", "-", "", "", verdict::unknown,
         "did not finish within 5 s"},
    };
    for (const row& r : rows) {
        const int ms = 400;
        const auto verdicts = vorn::parse_check_output(
            {r.c}, line(1, r.result, ms, r.aux, r.out, r.err) + "vorn-checks-done 1\n", 0);
        ASSERT_EQ(verdicts.size(), 1u);
        const std::string where = r.c.name + " " + r.result + " " + r.aux;
        EXPECT_EQ(verdicts[0].status, r.expected)
            << where << ": " << vorn::verdict_text(verdicts[0].status) << ", "
            << verdicts[0].reason;
        EXPECT_NE(verdicts[0].reason.find(r.reason_part), std::string::npos)
            << where << ": " << verdicts[0].reason;
        EXPECT_EQ(verdicts[0].latency_ms, ms) << where;
    }
}

TEST(CheckOutput, MissingOrCutLinesAreUnknownAndSaySo) {
    const std::vector<check> checks = {command_check("a", "x"), command_check("b", "y"),
                                       command_check("c", "z")};
    const std::string whole = line(1, "0", 5, "-", "fine\n") + line(2, "2", 5, "-", "down\n") +
                              line(3, "0", 5, "-", "fine\n") + "vorn-checks-done 3\n";
    const auto all = vorn::parse_check_output(checks, whole, 0);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].status, verdict::ok);
    EXPECT_EQ(all[1].status, verdict::critical);
    EXPECT_EQ(all[2].status, verdict::ok);

    // Cut inside the second line: the first stands, the second was cut off, the third never came.
    const std::size_t second = whole.find("vorn-check 2");
    for (const std::size_t keep : {second + 14, second + 20, whole.find(" end", second)}) {
        const auto got = vorn::parse_check_output(checks, whole.substr(0, keep), std::nullopt);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].status, verdict::ok) << keep;
        EXPECT_EQ(got[1].status, verdict::unknown) << keep;
        EXPECT_NE(got[1].reason.find("cut off"), std::string::npos) << got[1].reason;
        EXPECT_NE(got[1].reason.find("without an exit status"), std::string::npos) << got[1].reason;
        EXPECT_EQ(got[2].status, verdict::unknown) << keep;
        EXPECT_NE(got[2].reason.find("no result came back"), std::string::npos) << got[2].reason;
    }
    // Nothing at all, with the status the shell gave.
    const auto none = vorn::parse_check_output(checks, "", 127);
    for (const check_verdict& v : none) {
        EXPECT_EQ(v.status, verdict::unknown);
        EXPECT_NE(v.reason.find("exit status 127"), std::string::npos) << v.reason;
    }
}

TEST(CheckOutput, OddBytesStayEvidenceAndChatterIsIgnored) {
    const std::string hostile = std::string("CRIT \033[2J\a\xe2\x80\xae rtl \0 \xff\xfe", 22) +
                                "\nvorn-check 1 0 1 - - - end\n";
    const std::string answer = "Welcome to the server\n" +  // a login script's chatter
                               line(1, "2", 9, "-", hostile, std::string("\0\0", 2)) +
                               "vorn-check 1 0 1 - - - end\n" +  // a second line for it is ignored
                               "vorn-checks-done 1\n";
    const auto got = vorn::parse_check_output({command_check("c", "x")}, answer, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, verdict::critical);
    for (const std::string* text : {&got[0].reason, &got[0].evidence}) {
        for (const char c : *text) {
            const auto u = static_cast<unsigned char>(c);
            EXPECT_TRUE(u >= 0x20 && u != 0x7f) << "control byte " << int(u) << " in " << *text;
        }
        EXPECT_EQ(text->find("\xe2\x80\xae"), std::string::npos) << *text;
    }
    EXPECT_EQ(got[0].reason.rfind("CRIT ", 0), 0u) << got[0].reason;
    EXPECT_EQ(got[0].reason.find("vorn-check"), std::string::npos) << got[0].reason;
}

TEST(CheckOutput, OverallVerdictTakesTheWorstAndUnknownWarns) {
    struct row {
        std::vector<verdict> each;
        verdict overall;
    };
    const row rows[] = {
        {{verdict::ok, verdict::ok}, verdict::ok},
        {{verdict::ok, verdict::warning}, verdict::warning},
        {{verdict::ok, verdict::unknown}, verdict::warning},
        {{verdict::unknown, verdict::critical, verdict::warning}, verdict::critical},
        {{verdict::critical}, verdict::critical},
    };
    for (const row& r : rows) {
        std::vector<check_verdict> verdicts;
        for (const verdict v : r.each) verdicts.push_back({v, "", std::nullopt, ""});
        EXPECT_EQ(vorn::overall_verdict(verdicts), r.overall) << vorn::verdict_text(r.overall);
    }
}

// --- what is accepted ---

TEST(CheckList, RefusesWhatCannotRunSafelyAndSaysWhy) {
    check regex = http_check("r", "http://h/", body_match::regex, "a(b");
    check bad_status = http_check("s", "http://h/");
    bad_status.accepted_statuses = {{200, 600}};
    check slow_limit = http_check("l", "http://h/");
    slow_limit.latency_limit_ms = 6000;
    check long_limit = command_check("t", "true", 11);
    struct row {
        std::vector<check> checks;
        std::string reason_part;  // empty: accepted
    };
    const row rows[] = {
        {{unit_check("u", "nginx.service"), unit_check("v", "getty@tty1.service"),
          unit_check("w", "-.mount"), unit_check("x", "a\\x2db")},
         ""},
        {{unit_check("u", "nginx;reboot")}, "单元名只能由"},
        {{unit_check("u", "nginx service")}, "单元名只能由"},
        {{unit_check("u", "$(reboot)")}, "单元名只能由"},
        {{unit_check("u", "a@b@c")}, "单元名只能由"},
        {{unit_check("u", "")}, "单元名只能由"},
        {{unit_check("u", std::string(256, 'a'))}, "单元名只能由"},
        {{tcp_check("t", "127.0.0.1", 0)}, "端口必须是1到65535之间的整数"},
        {{tcp_check("t", "127.0.0.1", 65536)}, "端口必须是1到65535之间的整数"},
        {{tcp_check("t", "::1", 22), tcp_check("u", "db.example", 65535)}, ""},
        {{tcp_check("t", "h/../x", 80)}, "主机必须是"},
        {{tcp_check("t", "a b", 80)}, "主机必须是"},
        {{http_check("h", "ftp://h/")}, "URL必须以http://或https://开头"},
        {{http_check("h", "http://h/ x")}, "URL必须以"},
        {{http_check("h", "http:///x")}, "URL必须以"},
        {{http_check("h", "HTTPS://h/$(reboot)`id`;'")}, ""},
        {{regex}, "正则表达式无效"},
        {{http_check("k", "http://h/", body_match::keyword, "")}, "关键字或正则表达式不能为空"},
        {{bad_status}, "可接受的状态码"},
        {{slow_limit}, "延迟上限"},
        {{long_limit}, "时间限制必须是1到10之间的整数"},
        {{processes_check("p", 6)}, "服务编号必须是1到5之间的整数"},
        {{command_check("c", "")}, "命令不能为空"},
        {{command_check("c", "a\nb")}, "命令不能包含换行"},
        {{}, "至少需要一项检查"},
        {{command_check("", "true")}, "检查名称不能为空"},
        {{command_check("a]b", "true")}, "方括号"},
        {{command_check("a\tb", "true")}, "控制字符"},
        {{command_check("Web", "true"), command_check("web", "true")}, "检查名称重复：web"},
        {{processes_check("p", 2), command_check("c", "true", 7)}, ""},
        {{processes_check("p", 2), processes_check("q", 1), command_check("c", "true", 10)},
         "最长共需20秒"},
        {std::vector<check>(33, command_check("c", "true")), "最多只能有32项检查"},
    };
    for (const row& r : rows) {
        const std::string why = vorn::check_list_refusal(r.checks);
        const auto composed = vorn::compose_check_command(r.checks);
        EXPECT_EQ(composed.refusal, why);
        if (r.reason_part.empty()) {
            EXPECT_EQ(why, "") << (r.checks.empty() ? "" : r.checks[0].name);
            EXPECT_FALSE(composed.command.empty());
        } else {
            EXPECT_NE(why.find(r.reason_part), std::string::npos) << why;
            EXPECT_EQ(composed.command, "") << why;
        }
    }
}

TEST(CheckList, IniRoundTripsEveryKindAndRefusesBadValues) {
    check keyword =
        http_check("首页", "https://example.com/a?b=1&c=2", body_match::keyword, "欢迎 = ; # [x]");
    keyword.accepted_statuses = {{200, 204}, {301, 301}};
    keyword.latency_limit_ms = 800;
    keyword.time_limit_s = 7;
    const check regex = http_check("api", "http://h:8080/health", body_match::regex, "^ok$");
    check here = http_check("public", "https://www.example.com/", body_match::keyword, "Welcome");
    here.kind = check_kind::http_here;
    here.latency_limit_ms = 2000;
    const std::vector<check> checks = {processes_check("nginx processes", 2),
                                       here,
                                       unit_check("unit", "nginx.service"),
                                       tcp_check("db", "10.0.0.5", 5432),
                                       keyword,
                                       regex,
                                       command_check("disk", "df -h / | awk 'NR==2'")};
    auto sections = vorn::checks_to_ini(checks);
    ASSERT_EQ(sections.size(), checks.size());
    EXPECT_EQ(sections[0].name, "check.nginx processes");
    // Other sections of the file are not ours.
    sections.insert(sections.begin(), {"general", {{"kind", "bogus"}}});
    const auto back = vorn::checks_from_ini(sections);
    EXPECT_EQ(back.refusal, "");
    EXPECT_EQ(back.checks, checks);

    const auto none = vorn::checks_from_ini({{"general", {}}});
    EXPECT_EQ(none.refusal, "");
    EXPECT_TRUE(none.checks.empty());

    struct row {
        std::vector<std::pair<std::string, std::string>> values;
        std::string reason_part;
    };
    const row rows[] = {
        {{{"kind", "tcp_port"}, {"host", "h"}, {"port", "80x"}}, "端口必须是1到65535之间的整数"},
        {{{"kind", "tcp_port"}, {"host", "h"}, {"port", "99999999999999"}}, "端口必须是1到65535"},
        {{{"kind", "tcp_port"}, {"host", "h"}, {"port", "70000"}}, "端口必须是1到65535"},
        {{{"kind", "ping"}}, "类型必须是"},
        {{}, "类型必须是"},
        {{{"kind", "unit"}, {"unit", "a;b"}}, "单元名只能由"},
        {{{"kind", "unit"}, {"unit", "a"}, {"time_limit_seconds", "five"}}, "时间限制"},
        {{{"kind", "http"}, {"url", "http://h/"}, {"accepted_statuses", "200-"}}, "可接受的状态码"},
        {{{"kind", "http"}, {"url", "http://h/"}, {"body_keyword", "a"}, {"body_regex", "b"}},
         "只能设置其中一项"},
    };
    for (const row& r : rows) {
        const auto got = vorn::checks_from_ini({{"check.x", r.values}});
        EXPECT_NE(got.refusal.find(r.reason_part), std::string::npos) << got.refusal;
        EXPECT_NE(got.refusal.find("检查“x”"), std::string::npos) << got.refusal;
        EXPECT_TRUE(got.checks.empty());
    }
}

// --- the composed command, run by /bin/sh here ---

// A directory of links to the named tools as this machine has them, for a PATH without others.
std::string tool_view(const temp_dir& dir, const std::string& name,
                      const std::vector<std::string>& tools) {
    const std::string view = dir.file(name);
    std::filesystem::create_directories(view);
    for (const std::string& tool : tools) {
        const std::string found =
            vorn::test::command_output("command -v " + shell_quote(tool) + " | tr -d '\\n'");
        if (!found.empty()) std::filesystem::create_symlink(found, view + "/" + tool);
    }
    return view;
}

// What the script itself needs, without any probe's tool.
const std::vector<std::string> base_tools = {"sh",   "mktemp", "rm",     "date",  "head", "od",
                                             "tr",   "cat",    "sed",    "tail",  "grep", "sleep",
                                             "true", "false",  "printf", "touch", "seq"};

struct run_result {
    std::vector<check_verdict> verdicts;
    std::string out;
    double seconds = 0;
};

run_result run_locally(const temp_dir& dir, const std::vector<check>& checks,
                       const std::string& path) {
    const auto composed = vorn::compose_check_command(checks);
    EXPECT_EQ(composed.refusal, "");
    { std::ofstream(dir.file("composed.sh")) << composed.command; }
    const auto start = std::chrono::steady_clock::now();
    const int status =
        std::system(("cd " + shell_quote(dir.path()) + " && PATH=" + shell_quote(path) +
                     " /bin/sh composed.sh >out.txt 2>err.txt")
                        .c_str());
    run_result r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.out = read_file(dir.file("out.txt"));
    r.verdicts =
        vorn::parse_check_output(checks, r.out, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(r.out.substr(r.out.rfind("vorn-checks-done")),
              "vorn-checks-done " + std::to_string(checks.size()) + "\n")
        << r.out << read_file(dir.file("err.txt"));
    return r;
}

void write_tool(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(ComposedCommand, OperatorValuesReachTheToolsAsTheyAreAndRunNothing) {
    temp_dir dir;
    ASSERT_TRUE(dir.valid());
    const std::string marker = dir.file("ran");
    // Stand-ins that record each argument on a line of its own and answer like the real tools.
    const std::string fakes = dir.file("fakes");
    std::filesystem::create_directories(fakes);
    write_tool(
        fakes + "/systemctl",
        "printf '%s\\n' \"$@\" >>" + shell_quote(dir.file("systemctl.args")) + "\necho active\n");
    write_tool(fakes + "/curl", "printf '%s\\n' \"$@\" >>" + shell_quote(dir.file("curl.args")) +
                                    "\nwhile [ \"$1\" != -o ]; do shift; done\n"
                                    "echo 'hello $(touch " +
                                    marker + ")' >\"$2\"\nprintf 200\n");
    const std::string hostile_url = "http://127.0.0.1/$(touch${IFS}" + marker + ")`touch${IFS}" +
                                    marker + "`';touch${IFS}" + marker + ";'\"$HOME\\";
    const std::string hostile_keyword = "$(touch " + marker + ")' ; touch " + marker + " ; '";
    const std::vector<check> checks = {
        unit_check("unit", "x@y\\z"),
        http_check("url", hostile_url, body_match::keyword, hostile_keyword),
        http_check("regex", hostile_url, body_match::regex, "hello [$][(]touch"),
    };
    const std::string view = tool_view(dir, "view", base_tools);
    const std::string timeout_view = tool_view(dir, "timeout_view", {"timeout"});
    const run_result r = run_locally(dir, checks, fakes + ":" + timeout_view + ":" + view);

    EXPECT_FALSE(std::filesystem::exists(marker)) << "an operator value ran as code";
    EXPECT_EQ(read_file(dir.file("systemctl.args")), "is-active\n--\nx@y\\z\n");
    const std::string curl_args = read_file(dir.file("curl.args"));
    EXPECT_EQ(vorn::test::count_lines(curl_args, hostile_url), 2) << curl_args;
    ASSERT_EQ(r.verdicts.size(), 3u);
    EXPECT_EQ(r.verdicts[0].status, verdict::ok) << r.verdicts[0].reason;
    EXPECT_EQ(r.verdicts[1].status, verdict::critical) << r.verdicts[1].reason;
    EXPECT_NE(r.verdicts[1].reason.find("lacks the keyword"), std::string::npos);
    EXPECT_EQ(r.verdicts[2].status, verdict::ok) << r.verdicts[2].reason;
}

TEST(ComposedCommand, PluginStatusesTimeLimitsAndOddBytesFromRealCommands) {
    temp_dir dir;
    ASSERT_TRUE(dir.valid());
    const std::string path =
        tool_view(dir, "view", base_tools) + ":" + tool_view(dir, "t", {"timeout"});
    const std::vector<check> checks = {
        command_check("ok", "echo 'OK - all fine'; echo second; exit 0"),
        command_check("warn", "echo 'WARNING - 85%'; exit 1"),
        command_check("crit", "echo 'CRITICAL - gone' >&2; exit 2"),
        command_check("unknown", "echo 'UNKNOWN - ?'; exit 3"),
        command_check("seven", "exit 7"),
        command_check("hangs", "sleep 4; echo late", 1),
        command_check("sleeps", "sleep 2; echo 'OK - slept'", 3),
        command_check("bytes", "printf 'OK \\033[31m\\000\\377 %s\\n' $(seq 1 200); exit 0"),
        // Each waits for the other's mark: both end well only when they run side by side.
        command_check("meet_a", ": > a; while [ ! -e b ]; do sleep 0.1; done; echo 'OK - met b'", 3),
        command_check("meet_b", ": > b; while [ ! -e a ]; do sleep 0.1; done; echo 'OK - met a'", 3),
    };
    const run_result r = run_locally(dir, checks, path);
    ASSERT_EQ(r.verdicts.size(), checks.size());
    struct expected {
        verdict status;
        std::string reason;
    };
    const expected want[] = {
        {verdict::ok, "OK - all fine"},
        {verdict::warning, "WARNING - 85%"},
        {verdict::critical, "exit status 2"},  // the plugin's line is stdout's
        {verdict::unknown, "UNKNOWN - ?"},
        {verdict::unknown, "exit status 7 is none of 0..3"},
        {verdict::unknown, "did not finish within 1 s"},
        {verdict::ok, "OK - slept"},
        {verdict::ok, "OK \\x1B[31m\\x00\\xFF 1"},
        {verdict::ok, "OK - met b"},
        {verdict::ok, "OK - met a"},
    };
    for (std::size_t i = 0; i < checks.size(); ++i) {
        EXPECT_EQ(r.verdicts[i].status, want[i].status)
            << checks[i].name << ": " << r.verdicts[i].reason;
        EXPECT_NE(r.verdicts[i].reason.find(want[i].reason), std::string::npos)
            << checks[i].name << ": " << r.verdicts[i].reason;
    }
    EXPECT_GE(*r.verdicts[6].latency_ms, 1900);
    EXPECT_LE(r.verdicts[7].evidence.size(), 200u);
    EXPECT_EQ(r.out.find("late"), std::string::npos);
}

TEST(ComposedCommand, PortsAndMissingToolsAsThisMachineSeesThem) {
    temp_dir dir;
    ASSERT_TRUE(dir.valid());
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int open_port = ntohs(addr.sin_port);
    const int shut_port = vorn::test::closed_port();

    const std::vector<check> checks = {
        tcp_check("open", "127.0.0.1", open_port),
        tcp_check("closed", "127.0.0.1", shut_port),
        http_check("web", "http://127.0.0.1:" + std::to_string(shut_port) + "/"),
        command_check("cmd", "echo 'OK - here'"),
    };
    const std::string view = tool_view(dir, "view", base_tools);
    const std::string timeout = tool_view(dir, "timeout", {"timeout"});
    const std::string bash = tool_view(dir, "bash", {"bash"});
    const std::string curl = tool_view(dir, "curl", {"curl"});
    struct row {
        std::string path;
        std::vector<verdict> want;
        std::vector<std::string> reasons;
    };
    const row rows[] = {
        {view + ":" + timeout + ":" + bash + ":" + curl,
         {verdict::ok, verdict::critical, verdict::critical, verdict::ok},
         {"accepts connections", "refuses connections: ", "no HTTP answer (curl", "OK - here"}},
        {view + ":" + timeout,
         {verdict::unknown, verdict::unknown, verdict::unknown, verdict::ok},
         {"no bash", "no bash", "neither curl nor wget", "OK - here"}},
        {view + ":" + bash + ":" + curl,
         {verdict::unknown, verdict::unknown, verdict::unknown, verdict::unknown},
         {"no timeout command", "no timeout command", "no timeout command", "no timeout command"}},
    };
    for (const row& r : rows) {
        const run_result got = run_locally(dir, checks, r.path);
        ASSERT_EQ(got.verdicts.size(), checks.size());
        for (std::size_t i = 0; i < checks.size(); ++i) {
            EXPECT_EQ(got.verdicts[i].status, r.want[i])
                << r.path << " " << checks[i].name << ": " << got.verdicts[i].reason;
            EXPECT_NE(got.verdicts[i].reason.find(r.reasons[i]), std::string::npos)
                << checks[i].name << ": " << got.verdicts[i].reason;
        }
    }
    close(listener);
}

TEST(ComposedCommand, ProcessCountsRunTheCatalogueCommandFirstAndAlone) {
    const std::vector<check> checks = {command_check("a", "true"), processes_check("n", 2),
                                       unit_check("u", "nginx")};
    const std::string command = vorn::compose_check_command(checks).command;
    const std::string count_line =
        "(vorn_sh 2 5 " + shell_quote(vorn::service_by_choice(2)->check_command) + ")\n";
    const std::size_t at = command.find(count_line);
    ASSERT_NE(at, std::string::npos) << command;
    EXPECT_LT(at, command.find("(vorn_sh 1 5 'true') &"));
    EXPECT_LT(at, command.find("(vorn_unit 3 5 'nginx') &"));
}

// --- fetched from here ---

// What came back to this machine's request, judged as the server's answer is: accepted
// statuses, the body's keyword or pattern line by line, the latency limit as a warning; no
// answer is critical and names the address without its secrets.
TEST(FetchedHere, AnswersGiveTheirVerdicts) {
    check c = http_check("public", "https://ops:s3cret@www.example.com/health?token=abc&x=1");
    c.kind = check_kind::http_here;
    c.time_limit_s = 3;
    check keyword = c;
    keyword.match = body_match::keyword;
    keyword.pattern = "All good";
    check regex = c;
    regex.match = body_match::regex;
    regex.pattern = "^status: (ok|fine)$";
    check slow = c;
    slow.latency_limit_ms = 500;
    const auto answer = [](std::optional<int> status, std::string body = {}, int ms = 40,
                           bool timed_out = false, std::string error = {}) {
        vorn::http_fetch_answer a;
        a.status = status;
        a.body = std::move(body);
        a.latency_ms = ms;
        a.timed_out = timed_out;
        a.error = std::move(error);
        return a;
    };
    const std::string long_line(20000, 'x');
    struct row {
        const char* what;
        check c;
        vorn::http_fetch_answer a;
        verdict status;
        std::string reason;
    };
    const row rows[] = {
        {"200", c, answer(200), verdict::ok, "HTTP 200 in 40 ms"},
        {"a redirect is not followed and passes", c, answer(302), verdict::ok, "HTTP 302 in 40 ms"},
        {"502", c, answer(502), verdict::critical, "HTTP 502, not one of 200-399"},
        {"keyword found", keyword, answer(200, "<p>All good</p>"), verdict::ok,
         "HTTP 200 in 40 ms"},
        {"keyword missing", keyword, answer(200, "<p>Maintenance</p>"), verdict::critical,
         "HTTP 200, but the body lacks the keyword All good"},
        {"pattern on a line of its own", regex, answer(200, long_line + "\nstatus: fine\n"),
         verdict::ok, "HTTP 200 in 40 ms"},
        {"pattern missing", regex, answer(200, "status: degraded\n"), verdict::critical,
         "HTTP 200, but the body lacks the pattern ^status: (ok|fine)$"},
        {"slow", slow, answer(200, {}, 900), verdict::warning,
         "HTTP 200 in 900 ms, slower than 500 ms"},
        {"timed out", c, answer(std::nullopt, {}, 3000, true), verdict::critical,
         "no HTTP answer here from https://***@www.example.com/health?token=***&x=*** within 3 s"},
        {"refused", c, answer(std::nullopt, {}, 1, false, "Failed to connect to www.example.com"),
         verdict::critical,
         "no HTTP answer here from https://***@www.example.com/health?token=***&x=***: Failed to "
         "connect to www.example.com"},
    };
    for (const row& r : rows) {
        const check_verdict v = vorn::judge_fetch(r.c, r.a);
        EXPECT_EQ(v.status, r.status) << r.what << ": " << v.reason;
        EXPECT_EQ(v.reason, r.reason) << r.what;
        EXPECT_EQ(v.reason.find("s3cret"), std::string::npos) << r.what;
    }
}

TEST(FetchedHere, AddressesForTheLogHideCredentialsAndQueryValues) {
    const std::pair<const char*, const char*> rows[] = {
        {"https://www.example.com/", "https://www.example.com/"},
        {"https://ops:pw@example.com:8443/a", "https://***@example.com:8443/a"},
        {"http://token@example.com/?key=v&flag#top", "http://***@example.com/?key=***&flag#top"},
        {"https://example.com/a@b?x=1", "https://example.com/a@b?x=***"},
    };
    for (const auto& [url, shown] : rows) EXPECT_EQ(vorn::url_for_log(url), shown) << url;
}

// Checks from here never reach the server's command and do not count against its time.
TEST(FetchedHere, StayOutOfTheServersCommand) {
    check here = http_check("public", "https://public.example.com/");
    here.kind = check_kind::http_here;
    here.time_limit_s = 10;
    const std::vector<check> checks = {command_check("disk", "true", 10), here};
    EXPECT_EQ(vorn::check_list_refusal(checks), "");
    EXPECT_EQ(vorn::check_list_seconds(checks), 10);
    const vorn::composed_check_command composed = vorn::compose_check_command(checks);
    EXPECT_EQ(composed.command.find("public.example.com"), std::string::npos);
    EXPECT_NE(composed.command.find("vorn_sh 1 10"), std::string::npos);
}

}  // namespace
