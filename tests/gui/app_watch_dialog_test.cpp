// The 守护内容 dialog: the unit completed from the server's list, a name the server does not know
// refused with its words, a check added, refused with the checks' own reasons, and saved.

#include "app/content/watch_dialog.h"
#include "app/desktop/platform.h"
#include "guard/maintenance.h"
#include "support/event_wait.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace vorn;

// Clicks the Ok button of the first button box found under the dialog, so whatever the dialog
// connects to that box runs, including its checks and any refusal message.
void press_ok(QDialog* dialog) {
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
}

// Each test builds real dialogs, but message boxes go into messages_ instead of appearing, so a
// refusal is checked by counting and reading the recorded texts.
class WatchDialog : public ::testing::Test {
  protected:
    // Copies the current platform seams and swaps only message_box. The scoped_platform is
    // emplaced into an optional so it is installed once the lambda capturing this exists, and it
    // stays installed for the fixture's lifetime.
    WatchDialog() {
        platform_seams seams = platform();
        seams.message_box = [this](QWidget*, const QString& text) { messages_ << text; };
        recorded_.emplace(seams);
    }
    // The scripted server records every command in asked_, so tests can tell whether a check went
    // to the server. The unit list command gets unit_list_ with both flags true. Any other command
    // gets empty output, the second flag false and systemd's not-found text. The save callback
    // keeps the settings in saved_ and returns an empty QString.
    std::unique_ptr<watch_dialog> make(const watch_settings& current = {}) {
        auto ask =
            [this](const std::string& command,
                   std::function<void(bool, const std::string&, bool, const std::string&)> answer) {
                asked_.push_back(command);
                if (command == unit_list_command) {
                    answer(true, unit_list_, true, "");
                } else {
                    answer(true, "", false, "No files found for nosuch.service.");
                }
            };
        return std::make_unique<watch_dialog>(current, ask, [this](const watch_settings& w) {
            saved_ = w;
            return QString();
        });
    }

    // Empty until the constructor emplaces it.
    std::optional<scoped_platform> recorded_;
    QStringList messages_;
    std::vector<std::string> asked_;
    std::optional<watch_settings> saved_;
    // Three units, one per line. The second line has bytes before its unit name, and the tests
    // expect known_units still to list webapp.service third-from-none, in file order.
    std::string unit_list_ =
        "nginx.service loaded active running A high performance web server\n"
        "\xe2\x97\x8f webapp.service loaded failed failed The web app\n"
        "ssh.service loaded active running OpenBSD Secure Shell server\n";
};

// Building the dialog alone asks for the unit list once. The completer then offers those names.
TEST_F(WatchDialog, UnitsCompleteFromTheServersList) {
    auto dialog = make();
    EXPECT_EQ(asked_, std::vector<std::string>{unit_list_command});
    EXPECT_EQ(dialog->known_units(),
              (QStringList{"nginx.service", "webapp.service", "ssh.service"}));
    auto* unit = dialog->findChild<QLineEdit*>(QStringLiteral("unit"));
    QCompleter* completer = unit->completer();
    ASSERT_NE(completer, nullptr);
    // Of the three names only webapp.service starts with "web", so the count is 1.
    completer->setCompletionPrefix(QStringLiteral("web"));
    EXPECT_EQ(completer->completionCount(), 1);
    EXPECT_EQ(completer->currentCompletion(), QStringLiteral("webapp.service"));

    // A listed unit is taken without asking again.
    unit->setText(QStringLiteral("webapp.service"));
    press_ok(dialog.get());
    ASSERT_TRUE(saved_.has_value());
    EXPECT_EQ(saved_->unit, "webapp.service");
    // Still one question: a name already in the list is saved without a second command.
    EXPECT_EQ(asked_.size(), 1u);
}

// A name missing from the list makes the dialog ask unit_known_command for it. The server's error
// text reaches the message and nothing is saved.
TEST_F(WatchDialog, AnUnknownUnitIsRefusedWithTheServersWords) {
    auto dialog = make();
    dialog->findChild<QLineEdit*>(QStringLiteral("unit"))->setText(QStringLiteral("nosuch"));
    press_ok(dialog.get());
    EXPECT_FALSE(saved_.has_value());
    ASSERT_EQ(asked_.size(), 2u);
    EXPECT_EQ(asked_[1], unit_known_command("nosuch"));
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_TRUE(messages_[0].contains(QStringLiteral("No files found for nosuch.service.")))
        << messages_[0].toStdString();

    // A name systemd could never take is refused before the server is asked.
    dialog->findChild<QLineEdit*>(QStringLiteral("unit"))->setText(QStringLiteral("-x y"));
    // asked_ stays at two, so this name is refused from its form alone, with a second message
    // naming 服务单元名.
    press_ok(dialog.get());
    EXPECT_EQ(asked_.size(), 2u);
    EXPECT_TRUE(messages_.value(1).contains(QStringLiteral("服务单元名")))
        << messages_.value(1).toStdString();
}

// Opens the check form with 添加…, fills it as an HTTP check and presses OK; the form, or null
// once it closed.
// The buttons an operator reads, in the dialog's language.
TEST_F(WatchDialog, ItsButtonsSpeakChinese) {
    // The check form is opened from the dialog so both button boxes can be compared. It is
    // rejected at the end so no form is left open.
    auto dialog = make();
    dialog->findChild<QPushButton*>(QStringLiteral("add"))->click();
    auto* form = dialog->findChild<check_dialog*>();
    ASSERT_NE(form, nullptr);
    for (QDialog* d : {static_cast<QDialog*>(dialog.get()), static_cast<QDialog*>(form)}) {
        auto* box = d->findChild<QDialogButtonBox*>();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->button(QDialogButtonBox::Ok)->text(), QStringLiteral("确定"));
        EXPECT_EQ(box->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
    }
    form->reject();
}

// Returns the form when it is still open after OK, meaning the check was refused, or null once it
// closed. processEvents followed by flushing DeferredDelete removes a closed form before findChild
// looks for it. Index 3 is the HTTP-on-server kind.
check_dialog* add_http_check(watch_dialog* parent, const QString& name, const QString& url) {
    parent->findChild<QPushButton*>(QStringLiteral("add"))->click();
    auto* form = parent->findChild<check_dialog*>();
    if (form == nullptr) return nullptr;
    form->findChild<QLineEdit*>(QStringLiteral("name"))->setText(name);
    form->findChild<QComboBox*>(QStringLiteral("kind"))->setCurrentIndex(3);  // HTTP
    form->findChild<QLineEdit*>(QStringLiteral("url"))->setText(url);
    press_ok(form);
    QApplication::processEvents();  // a closed form is deleted
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return parent->findChild<check_dialog*>();
}

TEST_F(WatchDialog, ACheckIsAddedRefusedWhenInvalidAndSaved) {
    watch_settings current;
    current.grace_seconds = 12;
    // grace_seconds 12 is set only here and must come back unchanged in the saved settings, which
    // shows the dialog keeps fields it does not edit.
    auto dialog = make(current);

    // Refused: the form stays open with the checks' own reason.
    check_dialog* refused =
        add_http_check(dialog.get(), QStringLiteral("web"), QStringLiteral("ftp://127.0.0.1/"));
    ASSERT_NE(refused, nullptr);
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_TRUE(messages_[0].startsWith(QStringLiteral("检查“web”：URL必须以http://")))
        << messages_[0].toStdString();
    EXPECT_EQ(dialog->findChild<QListWidget*>(QStringLiteral("checks"))->count(), 0);

    // The refused form is rejected and its deletion flushed, so the next add_http_check finds the
    // new form, not this one.
    refused->reject();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(add_http_check(dialog.get(), QStringLiteral("web"),
                             QStringLiteral("http://127.0.0.1:8080/health")),
              nullptr);
    // The list shows the name, two spaces, then the kind label in brackets.
    EXPECT_EQ(dialog->findChild<QListWidget*>(QStringLiteral("checks"))->item(0)->text(),
              QStringLiteral("web  [HTTP（在服务器上）]"));
    press_ok(dialog.get());
    ASSERT_TRUE(saved_.has_value());
    ASSERT_EQ(saved_->checks.size(), 1u);
    EXPECT_EQ(saved_->checks[0].name, "web");
    EXPECT_EQ(saved_->checks[0].kind, check_kind::http);
    EXPECT_EQ(saved_->checks[0].url, "http://127.0.0.1:8080/health");
    EXPECT_EQ(saved_->grace_seconds, 12);
    EXPECT_TRUE(saved_->restart_command.empty());
}

// Both HTTP kinds are edited on the same fields; the placeholder says which address each wants,
// and the kind that is saved is the one picked.
TEST_F(WatchDialog, AnHttpCheckFromHereIsEditedLikeOneOnTheServer) {
    // Reads edited() straight from the form without pressing OK. The placeholder follows the
    // chosen kind, and "200" in statuses becomes the single range {200, 200}.
    auto dialog = make();
    dialog->findChild<QPushButton*>(QStringLiteral("add"))->click();
    auto* form = dialog->findChild<check_dialog*>();
    ASSERT_NE(form, nullptr);
    auto* kind = form->findChild<QComboBox*>(QStringLiteral("kind"));
    auto* url = form->findChild<QLineEdit*>(QStringLiteral("url"));
    const int here = kind->findText(QStringLiteral("HTTP（从本机）"));
    ASSERT_GE(here, 0);
    kind->setCurrentIndex(3);
    EXPECT_EQ(url->placeholderText(), QStringLiteral("http://127.0.0.1/health"));
    kind->setCurrentIndex(here);
    EXPECT_EQ(url->placeholderText(), QStringLiteral("https://www.example.com/"));
    form->findChild<QLineEdit*>(QStringLiteral("name"))->setText(QStringLiteral("用户所见"));
    url->setText(QStringLiteral("https://www.example.com/"));
    form->findChild<QLineEdit*>(QStringLiteral("statuses"))->setText(QStringLiteral("200"));
    const check edited = form->edited();
    EXPECT_EQ(edited.kind, check_kind::http_here);
    EXPECT_EQ(edited.url, "https://www.example.com/");
    EXPECT_EQ(edited.accepted_statuses, (std::vector<status_range>{{200, 200}}));
    EXPECT_TRUE(url->isVisibleTo(form));
    form->reject();
}

// The group 重启规则: hidden without a way to save it; shown with the guard's rules, saved before
// what the guard watches, and refused with why when it contradicts itself or a weekly window
// does not read.
TEST_F(WatchDialog, TheRestartRulesAreEditedCheckedAndSaved) {
    // show_restart_rules is never called on this dialog, so the group stays hidden.
    auto plain = make();
    EXPECT_FALSE(
        plain->findChild<QWidget*>(QStringLiteral("restart_rules"))->isVisibleTo(plain.get()));

    auto dialog = make();
    restart_rules rules;
    rules.max_restarts = 5;
    std::optional<restart_rules> saved_rules;
    std::vector<weekly_window> saved_weekly;
    // The test expects the window {0x60, 120, 90} to be shown as "sat,sun 02:00 90".
    // confirm_wait_seconds is untouched in rules and is expected to show 30.
    dialog->show_restart_rules(rules, {weekly_window{0x60u, 120, 90}},
                               [&](const restart_rules& r, const std::vector<weekly_window>& w) {
                                   saved_rules = r;
                                   saved_weekly = w;
                                   return QString();
                               });
    EXPECT_TRUE(
        dialog->findChild<QWidget*>(QStringLiteral("restart_rules"))->isVisibleTo(dialog.get()));
    const auto box = [&](const char* name) {
        return dialog->findChild<QSpinBox*>(QString::fromLatin1(name));
    };
    auto* weekly = dialog->findChild<QLineEdit*>(QStringLiteral("weekly"));
    ASSERT_NE(weekly, nullptr);
    EXPECT_EQ(box("max_restarts")->value(), 5);
    EXPECT_EQ(box("confirm_wait_seconds")->value(), 30);
    EXPECT_EQ(weekly->text(), QStringLiteral("sat,sun 02:00 90"));

    struct row {
        const char* what;
        int first_backoff;
        int cap;
        const char* weekly;
        const char* message_start;  // nullptr: saved
    };
    // Row one has a cap of 10 under a first wait of 20. Row two has "weekend", which the weekly
    // parser rejects. Row three has two windows separated by ';', and the second must read back as
    // "sun 23:30 120".
    const row rows[] = {
        {"a cap below the first wait", 20, 10, "", "重启规则有矛盾"},
        {"a weekly window that does not read", 1, 15, "weekend 02:00 90", "每周维护写法不对"},
        {"saved", 2, 30, "daily 04:00 15; sun 23:30 120", nullptr},
    };
    // A refused OK leaves the same dialog open, so the rows run in order on it. Each row clears
    // the earlier results first.
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        messages_.clear();
        saved_.reset();
        saved_rules.reset();
        box("first_backoff_minutes")->setValue(r.first_backoff);
        box("backoff_cap_minutes")->setValue(r.cap);
        weekly->setText(QString::fromUtf8(r.weekly));
        press_ok(dialog.get());
        if (r.message_start) {
            ASSERT_EQ(messages_.size(), 1);
            EXPECT_TRUE(messages_[0].startsWith(QString::fromUtf8(r.message_start)))
                << messages_[0].toStdString();
            EXPECT_FALSE(saved_rules.has_value());
            // The rules are saved before the watch settings, so a refusal of the rules stops both
            // saves.
            EXPECT_FALSE(saved_.has_value()) << "nothing is saved while the rules are refused";
            continue;
        }
        EXPECT_TRUE(messages_.isEmpty()) << messages_.join(u'\n').toStdString();
        ASSERT_TRUE(saved_rules.has_value());
        EXPECT_EQ(saved_rules->max_restarts, 5);
        EXPECT_EQ(saved_rules->first_backoff_minutes, 2);
        EXPECT_EQ(saved_rules->backoff_cap_minutes, 30);
        ASSERT_EQ(saved_weekly.size(), 2u);
        EXPECT_EQ(weekly_window_text(saved_weekly[1]), "sun 23:30 120");
        // Both callbacks ran: rules first, then the watch settings through saved_.
        EXPECT_TRUE(saved_.has_value());
    }
}

}  // namespace
