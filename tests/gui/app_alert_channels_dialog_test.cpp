// The 告警通道 dialog as a first-time user meets it: what it says while empty, which buttons work
// with nothing chosen, the form's required fields, hints and hidden secrets, and each channel's
// state as the alert queue has it.

#include "alert/channel_format.h"
#include "alert/channel_state.h"
#include "alert/queue.h"
#include "app/alerts/alert_channels_dialog.h"
#include "app/window/main_window.h"
#include "guard/date_time.h"
#include "support/event_wait.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <climits>
#include <memory>

namespace {

using namespace vorn;

// Builds an enabled channel of the robot kind with `url` as its webhook address. The std::get only
// works because the channel was built with wecom_robot{} as its config.
channel robot(const std::string& id, const std::string& name, const std::string& url) {
    channel c{id, name, true, wecom_robot{}};
    std::get<wecom_robot>(c.config).secret.webhook_url = url;
    return c;
}

// Expects the dialog to hold a QDialogButtonBox with an Ok button. It clicks the first such box
// found among the dialog's descendants.
void press_ok(QDialog* dialog) {
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
}

// The caption the form shows beside `field` (or the widget holding it).
QString caption_of(channel_form* form, QWidget* field) {
    auto* layout = form->findChild<QFormLayout*>();
    // Starts at the field and climbs through its parents until the layout has a label for one of
    // them. This way a field wrapped in a container with other widgets still finds its row
    // caption. If no ancestor has a label, or the label is not a QLabel, the result is an empty
    // QString.
    QWidget* row = field;
    while (row != nullptr && layout->labelForField(row) == nullptr) row = row->parentWidget();
    auto* label = row ? qobject_cast<QLabel*>(layout->labelForField(row)) : nullptr;
    return label ? label->text() : QString();
}

// True when `label`'s text, wrapped at its real width, fits its real height and the label lies
// inside `area` (given in the label's parent's coordinates).
::testing::AssertionResult fits(const QLabel* label, const QRect& area) {
    // Measures the text wrapped at the label's content width with an unbounded height, so the
    // measurement itself is never clipped. Both the width and the height of the result must then
    // fit inside the content rectangle.
    const QRect needed =
        label->fontMetrics().boundingRect(QRect(0, 0, label->contentsRect().width(), INT_MAX),
                                          Qt::TextWordWrap | Qt::AlignLeft, label->text());
    if (needed.height() > label->contentsRect().height() ||
        needed.width() > label->contentsRect().width()) {
        return ::testing::AssertionFailure()
               << label->text().toStdString() << " needs " << needed.width() << "x"
               << needed.height() << ", has " << label->contentsRect().width() << "x"
               << label->contentsRect().height();
    }
    // geometry() is given in the parent's coordinates, so `area` must be too. That is why the
    // hint, a child of the viewport, is checked against the viewport's own rect().
    if (!area.contains(label->geometry())) {
        return ::testing::AssertionFailure() << label->text().toStdString() << " lies outside "
                                             << "its area";
    }
    return ::testing::AssertionSuccess();
}

class AlertChannelsDialog : public ::testing::Test {
  protected:
    // Gives the dialog settings that hold only the given channels, with the two other constructor
    // arguments left null.
    std::unique_ptr<alert_channels_dialog> make(std::vector<channel> channels = {}) {
        alert_settings settings;
        settings.channels = std::move(channels);
        return std::make_unique<alert_channels_dialog>(settings, nullptr, nullptr);
    }
};

TEST_F(AlertChannelsDialog, AnEmptyListSaysToAddAndOnlyAddWorksWithNothingChosen) {
    auto dialog = make();
    EXPECT_TRUE(dialog->empty_hint->isVisibleTo(dialog.get()));
    EXPECT_TRUE(dialog->empty_hint->text().contains(QStringLiteral("添加")));
    // The hint is a child of the list's viewport, so it shows inside the empty list area.
    EXPECT_EQ(dialog->empty_hint->parentWidget(), dialog->list->viewport());
    // The flags are in the order add, edit, remove, test, which is how each expected vector below
    // reads.
    const auto enabled = [&] {
        return std::vector<bool>{dialog->add_button->isEnabled(), dialog->edit_button->isEnabled(),
                                 dialog->remove_button->isEnabled(),
                                 dialog->test_button->isEnabled()};
    };
    EXPECT_EQ(enabled(), (std::vector<bool>{true, false, false, false}));

    dialog->add_button->click();
    // The add click returns before the form is filled in, so the test fills the form and accepts
    // it in code.
    channel_form* form = dialog->open_form();
    ASSERT_NE(form, nullptr);
    // The default kind (index 0) needs only a webhook address for OK to take it.
    form->webhook_url->setText(
        QStringLiteral("https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k"));
    press_ok(form);
    ASSERT_EQ(dialog->list->count(), 1);
    EXPECT_FALSE(dialog->empty_hint->isVisibleTo(dialog.get()));
    // After an add, all four buttons are on without any setCurrentRow call.
    EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true, true}));

    // Nothing chosen again: the buttons that act on a channel do nothing.
    dialog->list->clearSelection();
    EXPECT_EQ(enabled(), (std::vector<bool>{true, false, false, false}));
    // With nothing selected the remove click changes nothing, and the one channel stays.
    dialog->remove_button->click();
    EXPECT_EQ(dialog->list->count(), 1);

    // Selecting row 0 turns remove back on. Removing the last channel brings back the hint and the
    // nothing-chosen button state.
    dialog->list->setCurrentRow(0);
    dialog->remove_button->click();
    EXPECT_EQ(dialog->list->count(), 0);
    EXPECT_TRUE(dialog->empty_hint->isVisibleTo(dialog.get()));
    EXPECT_EQ(enabled(), (std::vector<bool>{true, false, false, false}));
}

TEST_F(AlertChannelsDialog, TheFormsHaveTheirOwnTitles) {
    auto dialog = make({robot("c1", "运维群", "https://qyapi.weixin.qq.com/x?key=k")});
    dialog->add_button->click();
    ASSERT_NE(dialog->open_form(), nullptr);
    EXPECT_EQ(dialog->open_form()->windowTitle(), QStringLiteral("添加告警通道"));
    // Queued events run after the reject, before the edit click, so open_form then reports the
    // edit form.
    dialog->open_form()->reject();
    QCoreApplication::processEvents();
    dialog->edit_button->click();
    ASSERT_NE(dialog->open_form(), nullptr);
    EXPECT_EQ(dialog->open_form()->windowTitle(), QStringLiteral("编辑告警通道"));
}

// Each kind's required fields carry a "*", and OK names the first one left empty.
TEST_F(AlertChannelsDialog, OkNamesTheMissingRequiredField) {
    auto dialog = make();
    // Each case picks a kind by combo index, fills some fields and names the caption OK must
    // report. In case 2 the URL is only spaces, so blank text counts as empty. Case 3 clears
    // content_type, so that field starts out filled. In the last case the recipient text holds
    // only separators, which counts as no recipient.
    const struct {
        int kind;
        std::function<void(channel_form*)> fill;
        QString missing;
    } cases[] = {
        {0, [](channel_form*) {}, QStringLiteral("Webhook 地址")},
        {2, [](channel_form* f) { f->webhook_url->setText(QStringLiteral("   ")); },
         QStringLiteral("Webhook 地址")},
        {3,
         [](channel_form* f) {
             f->webhook_url->setText(QStringLiteral("https://hooks.example.com/a"));
             f->content_type->clear();
         },
         QStringLiteral("内容类型")},
        {4, [](channel_form*) {}, QStringLiteral("SMTP 服务器")},
        {4,
         [](channel_form* f) {
             f->mail_server->setText(QStringLiteral("smtps://smtp.example.com:465"));
         },
         QStringLiteral("发件人")},
        {4,
         [](channel_form* f) {
             f->mail_server->setText(QStringLiteral("smtps://smtp.example.com:465"));
             f->mail_from->setText(QStringLiteral("guard@example.com"));
             f->mail_to->setText(QStringLiteral(" , ;"));
         },
         QStringLiteral("收件人")},
    };
    // Each case opens a fresh add form, because a refused OK leaves its form open and the test
    // rejects it at the end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing.toStdString());
        dialog->add_button->click();
        channel_form* form = dialog->open_form();
        ASSERT_NE(form, nullptr);
        form->kind->setCurrentIndex(c.kind);
        c.fill(form);
        press_ok(form);
        EXPECT_TRUE(form->isVisible()) << "the form stays open";
        EXPECT_EQ(dialog->list->count(), 0);
        // For the first case the expected line is 请填写“Webhook 地址”，它是必填项。, with the caption between
        // the Chinese quotes.
        EXPECT_EQ(form->problem->text(),
                  QStringLiteral("请填写“") + c.missing + QStringLiteral("”，它是必填项。"));
        form->reject();
        // Events are processed after the reject so the next add click gets a new form.
        QCoreApplication::processEvents();
    }

    // The marks: what is required has a "*", what is optional has none, and the form says what
    // "*" means.
    dialog->add_button->click();
    channel_form* form = dialog->open_form();
    ASSERT_NE(form, nullptr);
    const struct {
        QWidget* field;
        bool required;
    } marks[] = {
        {form->webhook_url, true},     {form->content_type, true}, {form->mail_server, true},
        {form->mail_from, true},       {form->mail_to, true},      {form->name, false},
        {form->signing_secret, false}, {form->mail_user, false},   {form->mail_password, false}};
    // Every field must have a caption. Required captions end in a space and then "*"; optional
    // captions must not end that way.
    for (const auto& m : marks) {
        const QString caption = caption_of(form, m.field);
        EXPECT_FALSE(caption.isEmpty());
        EXPECT_EQ(caption.endsWith(QStringLiteral(" *")), m.required) << caption.toStdString();
    }
    bool note = false;
    // Looks for any label that starts with "*" and mentions 必填, which is the legend for the mark.
    for (const QLabel* label : form->findChildren<QLabel*>()) {
        note = note ||
               (label->text().startsWith(u'*') && label->text().contains(QStringLiteral("必填")));
    }
    EXPECT_TRUE(note);
}

TEST_F(AlertChannelsDialog, SecretsAreHiddenUntilTheirBoxIsTicked) {
    auto dialog = make();
    dialog->add_button->click();
    channel_form* form = dialog->open_form();
    ASSERT_NE(form, nullptr);
    const struct {
        QLineEdit* field;
        QCheckBox* reveal;
    } secrets[] = {{form->webhook_url, form->show_webhook_url},
                   {form->signing_secret, form->show_signing_secret},
                   {form->mail_password, form->show_mail_password}};
    // Each secret starts masked with its box unticked and captioned 显示. Ticking the box shows the
    // exact text, and unticking masks it again, so displayText no longer equals the text.
    for (const auto& s : secrets) {
        s.field->setText(QStringLiteral("secret-4711"));
        EXPECT_EQ(s.field->echoMode(), QLineEdit::Password);
        EXPECT_FALSE(s.reveal->isChecked());
        EXPECT_EQ(s.reveal->text(), QStringLiteral("显示"));
        // Only the prefix of the accessible name is checked.
        EXPECT_TRUE(s.reveal->accessibleName().startsWith(QStringLiteral("显示")));
        s.reveal->click();
        EXPECT_EQ(s.field->echoMode(), QLineEdit::Normal);
        EXPECT_EQ(s.field->displayText(), QStringLiteral("secret-4711"));
        s.reveal->click();
        EXPECT_EQ(s.field->echoMode(), QLineEdit::Password);
        EXPECT_NE(s.field->displayText(), QStringLiteral("secret-4711"));
    }
}

// The template box names every placeholder the webhook fills in, and each named one is filled.
TEST_F(AlertChannelsDialog, TheTemplateBoxListsThePlaceholdersThatAreReplaced) {
    auto dialog = make();
    dialog->add_button->click();
    channel_form* form = dialog->open_form();
    ASSERT_NE(form, nullptr);
    // Index 3 is the kind that shows the placeholder list, and index 0 hides it again at the end.
    form->kind->setCurrentIndex(3);
    EXPECT_TRUE(form->placeholders->isVisibleTo(form));
    // Every field is set to a non-empty value without braces. A '{' left after filling can then
    // only be a placeholder that fill_template did not replace.
    alert a;
    a.summary = "s";
    a.body = "b";
    a.server = "h";
    a.service = "nginx";
    a.outcome = "o";
    a.time = "t";
    // The loop below would check nothing if the list were empty.
    ASSERT_FALSE(template_placeholders().empty());
    // Each placeholder is itself used as the whole template. For example, a placeholder for the
    // service would have to become "nginx", with no brace left over.
    for (const std::string_view name : template_placeholders()) {
        // The size is passed explicitly because a string_view need not be null-terminated.
        EXPECT_TRUE(form->placeholders->text().contains(
            QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))))
            << name;
        EXPECT_EQ(fill_template(name, a, template_escape::none).find('{'), std::string::npos)
            << name;
    }
    form->kind->setCurrentIndex(0);
    EXPECT_FALSE(form->placeholders->isVisibleTo(form));
}

TEST_F(AlertChannelsDialog, EachKindSaysWhereItsAddressAndSecretComeFrom) {
    auto dialog = make();
    dialog->add_button->click();
    channel_form* form = dialog->open_form();
    ASSERT_NE(form, nullptr);
    // Indexes 0 to 4 match the kinds whose names appear among the words: 企业微信, 钉钉, 飞书, plain
    // webhook and mail. Each kind's help text must contain all of its words.
    const struct {
        int kind;
        std::vector<QString> words;
    } cases[] = {
        {0, {"企业微信", "群机器人", "添加机器人", "Webhook 地址"}},
        {1, {"钉钉", "自定义机器人", "安全设置", "加签", "SEC"}},
        {2, {"飞书", "自定义机器人", "Webhook 地址", "签名校验"}},
        {3, {"Webhook", "POST"}},
        {4, {"SMTP", "端口", "授权码", "应用专用密码"}},
    };
    for (const auto& c : cases) {
        form->kind->setCurrentIndex(c.kind);
        for (const QString& word : c.words) {
            EXPECT_TRUE(form->kind_help->text().contains(word))
                << c.kind << ": " << form->kind_help->text().toStdString() << " lacks "
                << word.toStdString();
        }
    }
}

TEST_F(AlertChannelsDialog, ControlsWithoutACaptionOfTheirOwnHaveAccessibleNames) {
    auto dialog = make();
    const struct {
        QWidget* widget;
        QString name;
    } cases[] = {
        {dialog->list, QStringLiteral("告警通道列表")},
        {dialog->reminder_hours, QStringLiteral("提醒间隔（小时，0 为关闭）")},
        {dialog->answer, QStringLiteral("测试结果")},
        {dialog->state_line, QStringLiteral("通道状态")},
    };
    // These controls have no form-row caption, so their accessible names are the only text
    // assistive tools get. Each is compared verbatim.
    for (const auto& c : cases) EXPECT_EQ(c.widget->accessibleName(), c.name);
}

// A test answer is about the channel it went through: choosing another one clears it, and an
// answer that arrives after the choice moved names its channel.
TEST_F(AlertChannelsDialog, TheTestAnswerBelongsToItsChannel) {
    // Nothing listens on port 1 of this machine: the send fails at once.
    auto dialog = make({robot("c1", "运维群", "http://127.0.0.1:1/wecom?key=k"),
                        robot("c2", "值班群", "http://127.0.0.1:1/wecom?key=k")});
    // Both channels point at port 1 on loopback, so every test send fails and the answer begins
    // with 发送失败：.
    dialog->list->setCurrentRow(0);
    dialog->test_button->click();
    // testing() stays true while a test send is in flight, and the wait is bounded at 20000.
    ASSERT_TRUE(test::wait_until([&] { return !dialog->testing(); }, 20000));
    EXPECT_TRUE(dialog->answer->text().startsWith(QStringLiteral("发送失败：")))
        << dialog->answer->text().toStdString();
    // Choosing another channel empties the previous channel's answer.
    dialog->list->setCurrentRow(1);
    EXPECT_TRUE(dialog->answer->text().isEmpty());

    dialog->test_button->click();
    // While a send is in flight the test button is off, so no second test can start.
    EXPECT_FALSE(dialog->test_button->isEnabled());
    // The choice moves away before the answer arrives. The answer therefore carries the sending
    // channel's name in quotes, as in “值班群”发送失败：…, instead of appearing bare.
    dialog->list->setCurrentRow(0);
    ASSERT_TRUE(test::wait_until([&] { return !dialog->testing(); }, 20000));
    EXPECT_TRUE(dialog->answer->text().startsWith(QStringLiteral("“值班群”发送失败：")))
        << dialog->answer->text().toStdString();
    EXPECT_TRUE(dialog->test_button->isEnabled());
}

// Each channel's state as a real queue file holds it, fed through the source the dialog is given.
TEST_F(AlertChannelsDialog, EachChannelShowsItsLastDeliveryWhatWaitsAndItsLastError) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The queue reads its time from `now` through the lambda, so advancing `now` moves the queue's
    // clock and the expected timestamps together.
    std::int64_t now = 1'700'000'000;
    alert_queue queue((dir.path() + "/conf-alerts.queue").toStdString(), [&now] { return now; });
    alert a;
    a.summary = "【故障】 nginx";
    // One alert for two channels gives two entries. The rows below rely on entries()[0] being c1's
    // and entries()[1] being c2's.
    queue.add(a, {"c1", "c2"});
    const std::vector<queued_alert> waiting = queue.entries();
    // c1's entry is delivered at 1'700'000'000. Sixty seconds later c2's entry fails, so c1's last
    // send reads now-60 and c2's failure reads now.
    queue.delivered(waiting[0].number);
    now += 60;
    queue.mark_failed(waiting[1].number, "HTTP 500: busy");

    auto dialog = make({robot("c1", "运维群", "https://qyapi.weixin.qq.com/x?key=k"),
                        robot("c2", "值班群", "https://qyapi.weixin.qq.com/x?key=k")});
    EXPECT_FALSE(dialog->state_line->isVisibleTo(dialog.get())) << "no source, no state";
    // The dialog gets a callable rather than a snapshot, which lets refresh_states ask the queue
    // again later.
    dialog->show_states([&queue] { return channel_states(queue); });
    const QString delivered_at = QString::fromStdString(format_date_time(now - 60));
    const QString failed_at = QString::fromStdString(format_date_time(now));
    // Each item reads kind label, colon, name, plus （发送失败） while the last attempt failed. c2 still
    // has 1 waiting because its failed entry stays queued, and its error line carries the failure
    // time.
    const struct {
        int row;
        QString item;
        std::vector<QString> state;
    } rows[] = {
        {0,
         QStringLiteral("企业微信机器人：运维群"),
         {QStringLiteral("上次发送：") + delivered_at + QStringLiteral(" 成功"),
          QStringLiteral("待发送：0 条")}},
        {1,
         QStringLiteral("企业微信机器人：值班群（发送失败）"),
         {QStringLiteral("上次发送：") + failed_at + QStringLiteral(" 失败"),
          QStringLiteral("待发送：1 条"),
          QStringLiteral("最近错误（") + failed_at + QStringLiteral("）：HTTP 500: busy")}},
    };
    for (const auto& r : rows) {
        dialog->list->setCurrentRow(r.row);
        EXPECT_EQ(dialog->list->item(r.row)->text(), r.item);
        EXPECT_TRUE(dialog->state_line->isVisibleTo(dialog.get()));
        for (const QString& part : r.state) {
            EXPECT_TRUE(dialog->state_line->text().contains(part))
                << dialog->state_line->text().toStdString() << " lacks " << part.toStdString();
        }
    }

    // The queue moves on; the dialog follows when it asks again.
    now += 30;
    // Thirty seconds later c2's entry goes through. After refresh_states the failure mark leaves
    // the item and the state line reports 成功.
    queue.delivered(waiting[1].number);
    dialog->refresh_states();
    EXPECT_EQ(dialog->list->item(1)->text(), QStringLiteral("企业微信机器人：值班群"));
    EXPECT_TRUE(dialog->state_line->text().contains(QStringLiteral("成功")));

    // A new channel never takes the id of one the queue still has a record of.
    dialog->list->setCurrentRow(0);
    // c2 stays at index 0 and the new channel is appended at index 1. It gets c3, not c1, even
    // though c1 has been removed, because the queue still holds records for both c1 and c2.
    dialog->remove_button->click();
    dialog->add_button->click();
    ASSERT_NE(dialog->open_form(), nullptr);
    dialog->open_form()->webhook_url->setText(
        QStringLiteral("https://qyapi.weixin.qq.com/y?key=k"));
    press_ok(dialog->open_form());
    ASSERT_EQ(dialog->current().channels.size(), 2u);
    EXPECT_EQ(dialog->current().channels[1].id, "c3");
}

// The hint and the per-kind lines fit where they are shown, at the app's own font, at the scale
// this run has (the test runs once as it is and once with QT_SCALE_FACTOR=2).
TEST_F(AlertChannelsDialog, HintsFitTheirPlaceAtThisScale) {
    // The app font is swapped for the compact default and put back at the end, so later tests in
    // this process see the font they started with.
    const QFont before = QApplication::font();
    use_compact_default_font();
    // When QT_SCALE_FACTOR is unset the scale is 1. The device pixel ratio check confirms the run
    // really is at that scale.
    const double scale = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")).toDouble();
    {
        auto dialog = make();
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        EXPECT_DOUBLE_EQ(dialog->devicePixelRatio(), scale);
        // Checks both the current size and the minimum size hint, the tightest size the layout
        // asks for.
        for (const QSize size : {dialog->size(), dialog->minimumSizeHint()}) {
            dialog->resize(size);
            QCoreApplication::processEvents();
            EXPECT_TRUE(fits(dialog->empty_hint, dialog->list->viewport()->rect()))
                << size.width() << "x" << size.height();
        }
        dialog->add_button->click();
        channel_form* form = dialog->open_form();
        ASSERT_NE(form, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
        // kind_help changes with each kind, so every kind is measured. Only kind 3 shows the
        // placeholder list as well.
        for (int kind = 0; kind < form->kind->count(); ++kind) {
            form->kind->setCurrentIndex(kind);
            for (const QSize size : {form->size(), form->minimumSizeHint()}) {
                form->resize(size);
                QCoreApplication::processEvents();
                EXPECT_TRUE(fits(form->kind_help, form->rect())) << kind;
                if (kind == 3) {
                    EXPECT_TRUE(fits(form->placeholders, form->rect()));
                }
            }
        }
        form->reject();
    }
    QApplication::setFont(before);
}

}  // namespace
