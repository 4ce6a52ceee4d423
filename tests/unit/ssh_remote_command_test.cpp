#include "ssh/remote_command.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using vorn::run_remote_command;
using vorn::utf8_to_gb2312;

TEST(Utf8ToGb2312, ConvertsOrReplacesButNeverLosesEverything) {
    struct row {
        const char* name;
        std::string utf8;
        std::string gb2312;
    };
    const row rows[] = {
        {"empty stays empty", "", ""},
        {"count with line feed unchanged", "3\n", "3\n"},
        {"ascii with blanks and CR unchanged", "  a b\r\n\t", "  a b\r\n\t"},
        {"chinese", "\xE4\xB8\xAD\xE6\x96\x87", "\xD6\xD0\xCE\xC4"},
        {"not utf-8 at all", "\xFF\xFE", "??"},
        {"bad byte between characters", "\xE4\xB8\xAD\xFF\xE6\x96\x87", "\xD6\xD0?\xCE\xC4"},
        {"no gb2312 form (euro sign) is one ?",
         "a\xE2\x82\xAC"
         "b",
         "a?b"},
        {"emoji is one ?", "\xF0\x9F\x98\x80", "?"},
        // glibc drops these silently; a text of nothing else must not come out empty.
        {"tag character alone is one ?", "\xF3\xA0\x80\xBA", "?"},
        {"tags around chinese", "\xF3\xA0\x81\xBF\xE4\xB8\xAD\xF3\xA0\x80\x81", "?\xD6\xD0?"},
        {"cut-off character before a tag", "\xE4\xB8\xF3\xA0\x80\x80" "1", "???1"},
        {"cut-off sequence at the end", "a\xE4\xB8", "a??"},
        {"lone continuation byte", "\x80x", "?x"},
        // Shaped like one character but none: a '?' for each byte, as for any other bad byte.
        {"surrogate", "\xED\xA0\x80", "???"},
        {"overlong slash", "\xC0\xAF", "??"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "????"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(utf8_to_gb2312(r.utf8), r.gb2312) << r.name;
    }
}

TEST(Utf8ToGb2312, LongChineseTextGrowsTheBufferCorrectly) {
    std::string utf8;
    std::string expected;
    for (int i = 0; i < 10000; ++i) {
        utf8 += "\xE4\xB8\xAD\xFF";
        expected += "\xD6\xD0?";
    }
    EXPECT_EQ(utf8_to_gb2312(utf8), expected);
}

// A session that answers from a table and records the commands it was given.
class scripted_session final : public vorn::ssh::session {
  public:
    std::map<std::string, vorn::ssh::command_result> answers;
    std::vector<std::string> commands;
    vorn::ssh::command_result channel_exec(const std::string& command) override {
        commands.push_back(command);
        return answers.at(command);
    }
    vorn::ssh::command_result channel_exec(const std::string& command,
                                           const vorn::ssh::exec_input&) override {
        return channel_exec(command);
    }
};

TEST(RunRemoteCommandOnSession, ConvertsOutputOnlyAndKeepsTheRest) {
    namespace ssh = vorn::ssh;
    scripted_session s;
    s.answers["count"] = {ssh::failure::none,
                          "\xE4\xB8\xAD"
                          "3\n",
                          0,
                          "",
                          "",
                          ""};
    s.answers["lost"] = {ssh::failure::connection_lost, "part", std::nullopt, "", "gone", ""};
    const ssh::command_result count = run_remote_command(s, "count");
    EXPECT_EQ(count.why, ssh::failure::none);
    EXPECT_EQ(count.out,
              "\xD6\xD0"
              "3\n");
    EXPECT_EQ(count.exit_status, 0);
    const ssh::command_result lost = run_remote_command(s, "lost");
    EXPECT_EQ(lost.why, ssh::failure::connection_lost);
    EXPECT_EQ(lost.exit_status, std::nullopt);
    EXPECT_EQ(lost.detail, "gone");
    EXPECT_EQ(s.commands, (std::vector<std::string>{"count", "lost"}));
}

// The first stderr line is a reason for a person (sudo's or systemctl's words): it comes back
// byte for byte as the server sent it, whatever it holds, while stdout beside it is converted.
TEST(RunRemoteCommandOnSession, FirstErrorLineComesBackAsTheServerSentIt) {
    namespace ssh = vorn::ssh;
    using namespace std::string_literals;
    const std::string rows[] = {
        "\xE6\x9C\x8D\xE5\x8A\xA1\xE5\xA4\xB1\xE8\xB4\xA5",        // 服务失败
        "sudo: \xE9\x9C\x80\xE8\xA6\x81\xE5\xAF\x86\xE7\xA0\x81",  // sudo: 需要密码
        "euro \xE2\x82\xAC has no GB2312 form",
        "not UTF-8 \xFF\xFE",
        "cut off \xE4\xB8",
        "controls \x1B[31m\x07 and a \0 zero"s,
        "bidi \xE2\x80\xAE"
        "reversed",
    };
    for (const std::string& line : rows) {
        SCOPED_TRACE(line);
        scripted_session s;
        s.answers["restart"] = {ssh::failure::none, "\xE4\xB8\xAD\n", 1, line, "", ""};
        const ssh::command_result r = run_remote_command(s, "restart");
        EXPECT_EQ(r.error_line, line);
        EXPECT_EQ(r.out, "\xD6\xD0\n");
        EXPECT_EQ(r.exit_status, 1);
    }
}

}  // namespace
