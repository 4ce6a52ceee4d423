#include "ssh/remote_command.h"

#include "ssh/ssh_library.h"

#include <gtest/gtest.h>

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
        {"cut-off sequence at the end", "a\xE4\xB8", "a??"},
        {"lone continuation byte", "\x80x", "?x"},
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

// Scripted session: answers in order and records the commands it was given.
class scripted_session : public vorn::ssh::session {
  public:
    std::vector<vorn::ssh::command_result> answers;
    std::vector<std::string> commands;
    vorn::ssh::command_result channel_exec(const std::string& command) override {
        commands.push_back(command);
        return answers.at(commands.size() - 1);
    }
};

vorn::ssh::command_result answer(std::string out, std::string error_line = {}) {
    vorn::ssh::command_result r;
    r.out = std::move(out);
    r.error_line = std::move(error_line);
    r.exit_status = 0;
    return r;
}

TEST(RunRemoteCommand, ConvertsOutputAndErrorLineAndKeepsTheRest) {
    scripted_session session;
    vorn::ssh::command_result lost;
    lost.why = vorn::ssh::failure::connection_lost;
    session.answers = {lost, answer(""), answer("3\n"), answer("\xE4\xB8\xAD\xE6\x96\x87\n"),
                       answer("\xFF\xFE", "\xE4\xB8\xAD")};
    EXPECT_EQ(run_remote_command(session, "a").why, vorn::ssh::failure::connection_lost);
    EXPECT_EQ(run_remote_command(session, "b").out, "");
    EXPECT_EQ(run_remote_command(session, "c").out, "3\n");
    EXPECT_EQ(run_remote_command(session, "d").out, "\xD6\xD0\xCE\xC4\n");
    const vorn::ssh::command_result e = run_remote_command(session, "e");
    EXPECT_FALSE(e.out.empty());
    EXPECT_EQ(e.error_line, "\xD6\xD0");
    EXPECT_EQ(e.exit_status, 0);
    EXPECT_EQ(session.commands, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

}  // namespace
