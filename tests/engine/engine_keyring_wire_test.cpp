// The keyring helper's requests and answers: whatever a key or a secret holds, each side reads
// back exactly what the other wrote, and anything else is refused rather than half read.
#include "engine/keyring_wire.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(KeyringWire, RequestsComeBackWhole) {
    const keyring_request cases[] = {
        {keyring_request::kind::read, QStringLiteral("/home/op/conf.ini"), {}},
        // A path may hold spaces, line breaks and any language; a secret too.
        {keyring_request::kind::read, QStringLiteral("/srv/a b\nc/配置.ini#alert.ops"), {}},
        {keyring_request::kind::write, QStringLiteral("/k"),
         QStringLiteral("pa ss\nword\r\n 密码")},
        // An empty text removes the entry.
        {keyring_request::kind::write, QStringLiteral("/k"), QString()},
    };
    for (const keyring_request& request : cases) {
        const QByteArray wire = encode_keyring_request(request);
        EXPECT_EQ(wire.count('\n'), 1) << wire.constData();
        const std::optional<keyring_request> back = decode_keyring_request(wire);
        ASSERT_TRUE(back) << wire.constData();
        EXPECT_EQ(*back, request) << wire.constData();
    }
}

TEST(KeyringWire, MalformedRequestsAreRefused) {
    const QByteArray cases[] = {
        "",
        "read L2s=",                                             // no line end: cut short
        "read L2s=\nread L2s=\n",                                // two requests
        "remove L2s=\n",                                         // unknown verb
        "read\n",                                                // no key
        "read \n",                                               // empty key
        "read L2s= eA==\n",                                      // a read with a text
        "write L2s=\n",                                          // a write without one
        "read L2s*\n",                                           // not base64
        "write L2s= eA== eA==\n",                                // a field too many
        "read " + QByteArray(keyring_wire_longest, 'A') + "\n",  // too long
    };
    for (const QByteArray& wire : cases) {
        EXPECT_FALSE(decode_keyring_request(wire)) << wire.left(40).constData();
    }
}

TEST(KeyringWire, AnswersComeBackWholeAndOnlyOnceALineIsComplete) {
    const keyring_read cases[] = {
        {keyring_outcome::done, QStringLiteral("s3cret with spaces\nand a line 密码")},
        {keyring_outcome::done, QString()},
        {keyring_outcome::no_entry, {}},
        {keyring_outcome::failed, {}},
        {keyring_outcome::no_answer, {}},
        {keyring_outcome::asking, {}},
    };
    for (const keyring_read& answer : cases) {
        const QByteArray wire = encode_keyring_answer(answer);
        // What arrived so far is not yet an answer.
        EXPECT_FALSE(decode_keyring_answer(wire.chopped(1))) << wire.constData();
        const std::optional<keyring_read> back = decode_keyring_answer(wire);
        ASSERT_TRUE(back) << wire.constData();
        EXPECT_EQ(back->outcome, answer.outcome) << wire.constData();
        EXPECT_EQ(back->password, answer.password) << wire.constData();
    }
    for (const QByteArray& wire :
         {QByteArray("maybe\n"), QByteArray("done\n"), QByteArray("done @@\n"),
          QByteArray("no_entry eA==\n"), QByteArray("\n")}) {
        EXPECT_FALSE(decode_keyring_answer(wire)) << wire.constData();
    }
}

}  // namespace
}  // namespace vorn
