#include "alert/address.h"
#include "alert/channel.h"
#include "alert/redact.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using vorn::channel;

// One channel of every kind, with the values that trip up a key=value file: line breaks,
// backslashes, '=', Chinese, a template spanning lines.
std::vector<channel> sample_channels() {
    std::vector<channel> out;
    channel wecom{"1", "运维群\\ops", true, vorn::wecom_robot{}};
    std::get<vorn::wecom_robot>(wecom.config).secret.webhook_url =
        "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=693a91f6-7xxx-4bc4-97a0-0ec2sifa5aaa";
    out.push_back(wecom);

    channel dingtalk{"ding-2", "name=with=equals", false, vorn::dingtalk_robot{}};
    auto& d = std::get<vorn::dingtalk_robot>(dingtalk.config);
    d.secret.webhook_url = "https://oapi.dingtalk.com/robot/send?access_token=0123456789abcdef0123";
    d.secret.signing_secret = "SECdeadbeefdeadbeefdeadbeef";
    out.push_back(dingtalk);

    channel feishu{"F_3", "", true, vorn::feishu_bot{}};
    auto& f = std::get<vorn::feishu_bot>(feishu.config);
    f.secret.webhook_url = "https://open.feishu.cn/open-apis/bot/v2/hook/5e3d587e-d78e-4a07";
    f.secret.signing_secret = "nIMtb7r3N9pkXyXdtAbx6e\nwith a break";
    out.push_back(feishu);

    channel hook{"4", "tab\there", true, vorn::generic_webhook{}};
    auto& w = std::get<vorn::generic_webhook>(hook.config);
    w.content_type = "application/json; charset=utf-8";
    w.body_template = "{\n  \"title\": \"{summary}\",\r\n  \"path\": \"C:\\\\x\"\n}";
    w.secret.url = "https://user:hookpassword@push.example/topic-secret-123456?token=qwertyuiop12";
    out.push_back(hook);

    channel mail{"5", "mail", true, vorn::email_account{}};
    auto& m = std::get<vorn::email_account>(mail.config);
    m.server_url = "smtp://mail.example.com:587";
    m.user = "vorn@example.com";
    m.from = "vorn@example.com";
    m.recipients = {"a@example.com", "b@example.org"};
    m.secret.password = "p@ss\\word=1\n";
    out.push_back(mail);
    return out;
}

void expect_same(const channel& a, const channel& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.enabled, b.enabled);
    EXPECT_EQ(vorn::kind_of(a), vorn::kind_of(b));
    // Both halves, compared through their own pairs.
    EXPECT_EQ(vorn::settings_of(a), vorn::settings_of(b)) << a.id;
    EXPECT_EQ(vorn::secrets_of(a), vorn::secrets_of(b)) << a.id;
}

TEST(AlertChannel, SettingsAndSecretsRoundTripSeparately) {
    for (const channel& c : sample_channels()) {
        const vorn::key_values settings = vorn::settings_of(c);
        const std::string keyring_text = vorn::encode_key_values(vorn::secrets_of(c));

        // What an INI file keeps: one line per value.
        for (const auto& [key, value] : settings) {
            EXPECT_EQ(value.find_first_of("\r\n\t"), std::string::npos) << c.id << " " << key;
        }
        // None of the secret fields is in the settings, not even a piece of an address.
        std::string settings_text = vorn::encode_key_values(settings);
        for (const std::string& secret : vorn::secrets_in(c)) {
            EXPECT_EQ(settings_text.find(secret), std::string::npos) << c.id << ": " << secret;
        }

        vorn::channel_read read = vorn::channel_from_settings(c.id, settings);
        ASSERT_TRUE(read.read) << c.id << ": " << read.problem;
        EXPECT_TRUE(vorn::secrets_of(*read.read).empty()) << c.id;
        vorn::apply_secrets(*read.read, vorn::decode_key_values(keyring_text));
        expect_same(*read.read, c);
    }
}

TEST(AlertChannel, SettingsThatCannotBeReadSayWhy) {
    struct read_case {
        const char* id;
        vorn::key_values settings;
        const char* problem;  // empty when it reads
    };
    const std::vector<read_case> cases = {
        {"1", {{"kind", "wecom"}}, ""},
        {"1", {{"kind", "wecom"}, {"future_option", "x"}}, ""},
        {"1", {}, "channel has no kind"},
        {"1", {{"kind", "pager"}}, "unknown channel kind"},
        {"", {{"kind", "wecom"}}, "channel id must be 1 to 32 of A-Z a-z 0-9 - _"},
        {"a b", {{"kind", "wecom"}}, "channel id must be 1 to 32 of A-Z a-z 0-9 - _"},
        {"../x", {{"kind", "wecom"}}, "channel id must be 1 to 32 of A-Z a-z 0-9 - _"},
        {"123456789012345678901234567890123",
         {{"kind", "email"}},
         "channel id must be 1 to 32 of A-Z a-z 0-9 - _"},
    };
    for (const read_case& c : cases) {
        const vorn::channel_read read = vorn::channel_from_settings(c.id, c.settings);
        EXPECT_EQ(read.problem, c.problem) << c.id;
        EXPECT_EQ(read.read.has_value(), std::string(c.problem).empty()) << c.id;
    }
    // A default for what is missing, the last of a doubled key.
    const vorn::channel_read hook =
        vorn::channel_from_settings("9", {{"kind", "webhook"}, {"enabled", "1"}, {"enabled", "0"}});
    ASSERT_TRUE(hook.read);
    EXPECT_FALSE(hook.read->enabled);
    EXPECT_EQ(std::get<vorn::generic_webhook>(hook.read->config).content_type, "application/json");
    const vorn::channel_read mail = vorn::channel_from_settings(
        "m", {{"kind", "email"}, {"to", " a@x.org ;b@y.org,, c@z.net "}});
    ASSERT_TRUE(mail.read);
    EXPECT_EQ(std::get<vorn::email_account>(mail.read->config).recipients,
              (std::vector<std::string>{"a@x.org", "b@y.org", "c@z.net"}));
}

TEST(AlertChannel, AddressesAreJudgedBySchemeAndHost) {
    using vorn::address_use;
    struct address_case {
        std::string url;
        address_use use;
        bool fit;
    };
    const std::vector<address_case> cases = {
        {"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=x", address_use::webhook, true},
        {"HTTPS://Example.COM/x", address_use::webhook, true},
        {"http://127.0.0.1:8080/hook", address_use::webhook, true},
        {"http://127.255.0.9/hook", address_use::webhook, true},
        {"http://localhost:1/", address_use::webhook, true},
        {"http://LocalHost/", address_use::webhook, true},
        {"http://[::1]:8080/hook", address_use::webhook, true},
        {"http://example.com/hook", address_use::webhook, false},
        {"http://128.0.0.1/", address_use::webhook, false},
        {"http://127.0.0.1.nip.io/", address_use::webhook, false},
        {"http://localhost.example.com/", address_use::webhook, false},
        {"http://[::2]/", address_use::webhook, false},
        {"http://[::ffff:8.8.8.8]/", address_use::webhook, false},
        {"http://0.0.0.0/", address_use::webhook, false},
        {"ftp://127.0.0.1/", address_use::webhook, false},
        {"file:///etc/passwd", address_use::webhook, false},
        {"smtp://mail.example.com:587", address_use::webhook, false},
        {"qyapi.weixin.qq.com/cgi-bin/webhook", address_use::webhook, false},
        {"https://", address_use::webhook, false},
        {"https://exa mple.com/", address_use::webhook, false},
        {std::string("https://example.com/\0x", 22), address_use::webhook, false},
        {"", address_use::webhook, false},
        {"smtp://mail.example.com:587", address_use::mail, true},
        {"smtps://mail.example.com:465", address_use::mail, true},
        {"smtp://127.0.0.1:2525", address_use::mail, true},
        {"smtp://user:pw@mail.example.com", address_use::mail, false},
        {"smtp://user@mail.example.com", address_use::mail, false},
        {"https://mail.example.com", address_use::mail, false},
        {"mail.example.com:587", address_use::mail, false},
    };
    for (const address_case& c : cases) {
        const std::optional<std::string> problem = vorn::address_problem(c.url, c.use);
        EXPECT_EQ(!problem.has_value(), c.fit) << c.url << ": " << problem.value_or("fit");
        // The reason may show the address only up to its host.
        if (problem && c.url.find('?') != std::string::npos) {
            EXPECT_EQ(problem->find(c.url.substr(c.url.find('?'))), std::string::npos) << *problem;
        }
    }
}

TEST(AlertChannel, ProblemsNameWhatToFix) {
    struct problem_case {
        std::string what;
        channel c;
        std::optional<std::string> problem;
    };
    std::vector<problem_case> cases;
    for (const channel& c : sample_channels())
        cases.push_back({"sample #" + c.id, c, std::nullopt});
    const auto mail_with = [](auto change) {
        channel c = sample_channels().back();
        change(std::get<vorn::email_account>(c.config));
        return c;
    };
    const auto hook_with = [](auto change) {
        channel c = sample_channels()[3];
        change(std::get<vorn::generic_webhook>(c.config));
        return c;
    };
    cases.push_back(
        {"no recipient", mail_with([](auto& m) { m.recipients.clear(); }), "no recipient given"});
    cases.push_back({"display name as sender",
                     mail_with([](auto& m) { m.from = "Vorn <vorn@example.com>"; }),
                     "sender is not a plain mail address: Vorn <vorn@example.com>"});
    cases.push_back({"recipient with a line break",
                     mail_with([](auto& m) { m.recipients = {"a@x.org\r\nRCPT TO:<b@y.org>"}; }),
                     "recipient is not a plain mail address: a@x.org\r\nRCPT TO:<b@y.org>"});
    cases.push_back({"two @", mail_with([](auto& m) { m.recipients = {"a@b@c"}; }),
                     "recipient is not a plain mail address: a@b@c"});
    cases.push_back({"no domain", mail_with([](auto& m) { m.recipients = {"a@"}; }),
                     "recipient is not a plain mail address: a@"});
    cases.push_back({"control in the login", mail_with([](auto& m) { m.user = "a\nb"; }),
                     "login name or password holds a control character"});
    cases.push_back({"plain smtp is fine (STARTTLS is required when sending)",
                     mail_with([](auto& m) { m.server_url = "smtp://mail.example.com"; }),
                     std::nullopt});
    cases.push_back({"content type with a header after it",
                     hook_with([](auto& w) { w.content_type = "text/plain\r\nX-Evil: 1"; }),
                     "content type must be one line, like application/json"});
    cases.push_back({"no content type", hook_with([](auto& w) { w.content_type.clear(); }),
                     "content type must be one line, like application/json"});
    cases.push_back(
        {"webhook to another machine over http",
         hook_with([](auto& w) { w.secret.url = "http://push.example/x?token=abc"; }),
         "http:// is allowed only to this machine; use https://: http://push.example/…"});
    for (const problem_case& c : cases) {
        EXPECT_EQ(vorn::channel_problem(c.c), c.problem) << c.what;
    }
}

TEST(AlertChannel, AddressesShownInTextStopAtTheHost) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=693a91f6",
         "https://qyapi.weixin.qq.com/…"},
        {"https://oapi.dingtalk.com?access_token=abc", "https://oapi.dingtalk.com/…"},
        {"https://user:p@ss@host.example:8443/x#frag", "https://host.example:8443/…"},
        {"https://host.example", "https://host.example"},
        {"https://host.example#token", "https://host.example/…"},
        {"smtp://mail.example.com:587", "smtp://mail.example.com:587"},
        {"qyapi.weixin.qq.com/send?key=abc", "(address hidden)"},
        {"", "(address hidden)"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(vorn::redact_url(url), shown) << url;

    const std::string url =
        "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=693a91f6-7xxx-4bc4-97a0-0ec2sifa5aaa";
    const std::string text = "errmsg: invalid webhook url " + url +
                             ", key=693a91f6-7xxx-4bc4-97a0-0ec2sifa5aaa, "
                             "encoded p%40ss%5Cword, send webhook";
    const std::string scrubbed = vorn::scrub(text, [&] {
        std::vector<std::string> secrets = vorn::url_secret_pieces(url);
        secrets.push_back("p@ss\\word");
        secrets.push_back("pw");  // too short to scrub: it would blot out words
        return secrets;
    }());
    EXPECT_EQ(scrubbed, "errmsg: invalid webhook url ***, key=***, encoded ***, send webhook");
}

}  // namespace
