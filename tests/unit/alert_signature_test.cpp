#include "alert/signature.h"

#include "unit/alert_python_oracle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using vorn::test::python_lines;

struct signature_case {
    std::string secret;
    std::int64_t timestamp;
};

// Secrets as the robots hand them out, and the awkward ones: empty, longer than SHA-256's
// block (the key is hashed first), non-ASCII, holding the very separator the message uses.
const std::vector<signature_case> signature_cases = {
    {"SEC6f1b1e3a5d1a4c7f9e2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081", 1700000000123},
    {"this is secret", 1577836800000},
    {"", 0},
    {std::string(150, 'k'), 9999999999999},
    {"密钥\xE2\x80\xA6", 1},
    {"line\nbreak", 1234567890},
    {"Q3Jhc2hUZXN0+/==", 1700000000},
};

TEST(AlertSignature, RobotSignaturesMatchPythonsHmac) {
    // For each (secret, timestamp): DingTalk's base64 and its percent-encoded form as its own
    // sample code builds them (quote_plus), then Feishu's.
    const std::string program = R"(
import base64, hashlib, hmac, sys, urllib.parse
a = sys.argv[1:]
for secret, t in zip(a[0::2], a[1::2]):
    d = base64.b64encode(hmac.new(secret.encode(), f"{t}\n{secret}".encode(), hashlib.sha256).digest()).decode()
    f = base64.b64encode(hmac.new(f"{t}\n{secret}".encode(), b"", hashlib.sha256).digest()).decode()
    print(d, urllib.parse.quote_plus(d), f)
)";
    std::vector<std::string> args;
    for (const auto& c : signature_cases) {
        args.push_back(c.secret);
        args.push_back(std::to_string(c.timestamp));
    }
    const std::vector<std::string> expected = python_lines(program, args);
    ASSERT_EQ(expected.size(), signature_cases.size()) << "python3 did not answer every case";
    for (std::size_t i = 0; i < signature_cases.size(); ++i) {
        const auto& c = signature_cases[i];
        const std::string dingtalk = vorn::dingtalk_signature(c.secret, c.timestamp);
        const std::string ours = dingtalk + " " + vorn::percent_encode(dingtalk) + " " +
                                 vorn::feishu_signature(c.secret, c.timestamp);
        EXPECT_EQ(ours, expected[i]) << "case " << i;
    }
}

TEST(AlertSignature, Base64AndPercentEncodingMatchPython) {
    const std::vector<std::string> inputs = {
        "",
        "f",
        "fo",
        "foo",
        "foob",
        "fooba",
        "foobar",
        std::string("\0\xff\x80 ", 4),
        "a b+c/d=e&f?g%h#i~j_k.l-m",
        "中文 ñ",
        std::string(200, '\xfe'),
    };
    // Bytes travel as hex, so no byte is lost on the way to Python and back.
    const std::string program = R"(
import base64, sys, urllib.parse
for h in sys.argv[1:]:
    b = bytes.fromhex(h)
    print(base64.b64encode(b).decode(), urllib.parse.quote(b, safe="") or "-")
)";
    std::vector<std::string> args;
    for (const std::string& in : inputs) {
        std::string hex;
        for (const char c : in) {
            static constexpr char digits[] = "0123456789abcdef";
            hex += digits[static_cast<unsigned char>(c) >> 4];
            hex += digits[static_cast<unsigned char>(c) & 15];
        }
        args.push_back(hex);
    }
    const std::vector<std::string> expected = python_lines(program, args);
    ASSERT_EQ(expected.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string encoded = vorn::percent_encode(inputs[i]);
        EXPECT_EQ(vorn::base64(inputs[i]) + " " + (encoded.empty() ? "-" : encoded), expected[i])
            << "input " << i;
    }
}

}  // namespace
