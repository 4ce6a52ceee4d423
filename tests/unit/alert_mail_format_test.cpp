#include "alert/mail_format.h"

#include "alert/text.h"
#include "unit/alert_python_oracle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using nlohmann::json;
using vorn::test::python_lines;

// Python's email package reads the message as a mail client would: the decoded subject and
// body, the headers it sees, and whether it found any defect.
json read_with_python(const std::string& data) {
    const std::string program = R"(
import email, email.policy, json, sys
raw = sys.stdin.buffer.read()
m = email.message_from_bytes(raw, policy=email.policy.default)
print(json.dumps({
    "subject": str(m["subject"]),
    "body": m.get_content(),
    "from": str(m["from"]),
    "to": [str(a.addr_spec) for a in m["to"].addresses],
    "date": str(m["date"]),
    "headers": [k for k in m.keys()],
    "defects": [repr(d) for d in m.defects] + [repr(d) for d in m["subject"].defects],
    "content_type": m.get_content_type(),
    "charset": m.get_content_charset(),
}))
)";
    std::string path = testing::TempDir() + "vorn-mail-XXXXXX";
    const int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    const std::string command = vorn::test::shell_quote(VORN_PYTHON3) + " -c " +
                                vorn::test::shell_quote(program) + " < " +
                                vorn::test::shell_quote(path);
    const json parsed = json::parse(vorn::test::command_output(command), nullptr, false);
    unlink(path.c_str());
    return parsed;
}

TEST(AlertMailFormat, PythonReadsBackSubjectBodyAndHeaders) {
    struct mail_case {
        const char* what;
        std::string summary;
        std::string body;
        std::vector<std::string> recipients;
    };
    std::string long_subject = "【故障】 ";
    for (int i = 0; i < 40; ++i) long_subject += "服务器重启";
    const std::vector<mail_case> cases = {
        {"Chinese subject",
         "【故障】 nginx @ 10.0.0.5: 重启失败",
         "服务器：10.0.0.5\n原因：x",
         {"ops@example.com"}},
        {"subject over many encoded-words", long_subject, "b", {"a@example.com", "b@example.org"}},
        {"ASCII subject", "plain ascii subject", "line1\r\nline2\n.\n..dots\nFrom here", {"x@y.z"}},
        {"header injection in the subject",
         "hi\r\nBcc: evil@example.com\r\n\r\nbody",
         "b",
         {"x@y.z"}},
        {"invalid UTF-8 and a long line", "bad \xff", std::string(3000, 'x') + "\xfe", {"x@y.z"}},
        {"empty subject", "", "", {"x@y.z"}},
    };
    for (const mail_case& c : cases) {
        vorn::alert a;
        a.summary = c.summary;
        a.body = c.body;
        vorn::email_account account;
        account.from = "vorn@example.com";
        account.recipients = c.recipients;
        const vorn::mail_message m = vorn::email_message(a, account, 1709211909000);
        EXPECT_EQ(m.from, "vorn@example.com");
        EXPECT_EQ(m.recipients, c.recipients);

        // Every line ends in CRLF; header lines stay within 76 characters, body lines too.
        std::size_t start = 0;
        bool in_headers = true;
        while (start < m.data.size()) {
            const std::size_t end = m.data.find("\r\n", start);
            ASSERT_NE(end, std::string::npos) << c.what << ": the last line has no CRLF";
            const std::string line = m.data.substr(start, end - start);
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << c.what << ": bare CR/LF";
            EXPECT_LE(line.size(), 76u) << c.what << ": " << line;
            if (line.empty()) in_headers = false;
            if (in_headers) {
                EXPECT_EQ(line.find("Bcc"), std::string::npos) << c.what;
            }
            start = end + 2;
        }

        const json read = read_with_python(m.data);
        ASSERT_TRUE(read.is_object()) << c.what;
        EXPECT_EQ(read["subject"], vorn::one_line(c.summary, 900)) << c.what;
        std::string body = vorn::valid_utf8(c.summary);
        if (!c.body.empty()) body += "\n\n" + vorn::valid_utf8(c.body);
        body += '\n';
        // Text sent in base64 keeps its canonical CRLF line ends; Python hands them back as sent.
        std::string expected_body;
        for (std::size_t i = 0; i < body.size(); ++i) {
            if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
            expected_body += body[i] == '\r' || body[i] == '\n' ? "\r\n" : std::string(1, body[i]);
        }
        EXPECT_EQ(read["body"], expected_body) << c.what;
        EXPECT_EQ(read["from"], "vorn@example.com") << c.what;
        EXPECT_EQ(read["to"], json(c.recipients)) << c.what;
        EXPECT_EQ(read["date"], "Thu, 29 Feb 2024 13:05:09 +0000") << c.what;
        EXPECT_EQ(read["content_type"], "text/plain") << c.what;
        EXPECT_EQ(read["charset"], "utf-8") << c.what;
        EXPECT_EQ(read["defects"], json::array()) << c.what;
        EXPECT_EQ(read["headers"],
                  json({"From", "To", "Subject", "Date", "Message-ID", "Auto-Submitted",
                        "MIME-Version", "Content-Type", "Content-Transfer-Encoding"}))
            << c.what;
    }
}

TEST(AlertMailFormat, DatesAreEnglishAndUtc) {
    const std::vector<std::pair<std::int64_t, const char*>> cases = {
        {0, "Thu, 01 Jan 1970 00:00:00 +0000"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 +0000"},
        {1704067199, "Sun, 31 Dec 2023 23:59:59 +0000"},
        {4102444800, "Fri, 01 Jan 2100 00:00:00 +0000"},
    };
    // Python's own formatter is the judge of the table.
    std::vector<std::string> args;
    for (const auto& [t, text] : cases) args.push_back(std::to_string(t));
    const std::vector<std::string> python = python_lines(R"(
import datetime, email.utils, sys
for t in sys.argv[1:]:
    print(email.utils.format_datetime(datetime.datetime.fromtimestamp(int(t), datetime.timezone.utc)))
)",
                                                         args);
    ASSERT_EQ(python.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(vorn::mail_date(cases[i].first), cases[i].second);
        EXPECT_EQ(python[i], cases[i].second);
    }
}

}  // namespace
