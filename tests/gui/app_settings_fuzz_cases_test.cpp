// Values found by fuzz/settings_fuzzer that do not survive a save and a load.

#include "app_fixture.h"

#include <QLineEdit>

namespace vorn::test {
namespace {

using settings_fuzz_cases_test = window_fixture;

// A U+0000 ends the value when saved, as a line break does; a blank right before it is an edge
// blank of what is stored, and must be kept like any other.
TEST_F(settings_fuzz_cases_test, blank_before_a_zero_survives_a_restart) {
    struct row {
        QString typed;
        QString loaded;  // the text up to the zero
    };
    const row rows[] = {
        {QStringLiteral("10F\uFFFD\t") + QChar(u'\0') + QStringLiteral("0`ed\""),
         QStringLiteral("10F\uFFFD\t")},
        {QStringLiteral("host ") + QChar(u'\0') + QStringLiteral("x"), QStringLiteral("host ")},
        {QStringLiteral("\t") + QChar(u'\0'), QStringLiteral("\t")},
    };
    for (const row& r : rows) {
        open();
        window_->roles().host->setText(r.typed);
        close();
        open();
        EXPECT_EQ(window_->roles().host->text(), r.loaded) << "typed " << r.typed.toStdString();
        close();
    }
}

}  // namespace
}  // namespace vorn::test
