#include "app/alert_channels_dialog.h"

#include "alert/delivery.h"
#include "alert/operator_reason.h"
#include "alert/policy.h"
#include "app/background_task.h"
#include "app/platform.h"
#include "guard/schedule.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace vorn {
namespace {

constexpr std::array<channel_kind, 5> kinds{channel_kind::wecom, channel_kind::dingtalk,
                                            channel_kind::feishu, channel_kind::webhook,
                                            channel_kind::email};

QString kind_caption(channel_kind k) {
    switch (k) {
        case channel_kind::wecom:
            return QStringLiteral("企业微信机器人");
        case channel_kind::dingtalk:
            return QStringLiteral("钉钉机器人");
        case channel_kind::feishu:
            return QStringLiteral("飞书机器人");
        case channel_kind::webhook:
            return QStringLiteral("通用 Webhook");
        case channel_kind::email:
            return QStringLiteral("电子邮件");
    }
    return QString();
}

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

QLineEdit* secret_field(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setEchoMode(QLineEdit::Password);
    return field;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::vector<std::string> split_addresses(const QString& text) {
    std::vector<std::string> out;
    for (const QString& part : QString(text).replace(u';', u',').split(u',')) {
        if (!part.trimmed().isEmpty()) out.push_back(s(part.trimmed()));
    }
    return out;
}

}  // namespace

channel_form::channel_form(const channel& c, QWidget* parent) : QDialog(parent), id_(c.id) {
    setWindowTitle(QStringLiteral("告警通道"));
    kind = new QComboBox(this);
    for (channel_kind k : kinds) kind->addItem(kind_caption(k));
    name = new QLineEdit(q(c.name), this);
    webhook_url = secret_field(this);
    signing_secret = secret_field(this);
    content_type = new QLineEdit(this);
    body_template = new QPlainTextEdit(this);
    body_template->setFixedHeight(60);
    mail_server = new QLineEdit(this);
    mail_server->setPlaceholderText(QStringLiteral("smtps://smtp.example.com:465"));
    mail_user = new QLineEdit(this);
    mail_password = secret_field(this);
    mail_from = new QLineEdit(this);
    mail_to = new QLineEdit(this);
    mail_to->setPlaceholderText(QStringLiteral("多个地址用逗号分隔"));
    problem = new QLabel(this);
    problem->setWordWrap(true);

    const generic_webhook hook_defaults;
    content_type->setText(q(hook_defaults.content_type));
    body_template->setPlainText(q(hook_defaults.body_template));
    std::visit(
        [this](const auto& config) {
            using T = std::decay_t<decltype(config)>;
            if constexpr (std::is_same_v<T, wecom_robot>) {
                webhook_url->setText(q(config.secret.webhook_url));
            } else if constexpr (std::is_same_v<T, dingtalk_robot> ||
                                 std::is_same_v<T, feishu_bot>) {
                webhook_url->setText(q(config.secret.webhook_url));
                signing_secret->setText(q(config.secret.signing_secret));
            } else if constexpr (std::is_same_v<T, generic_webhook>) {
                webhook_url->setText(q(config.secret.url));
                content_type->setText(q(config.content_type));
                body_template->setPlainText(q(config.body_template));
            } else {
                mail_server->setText(q(config.server_url));
                mail_user->setText(q(config.user));
                mail_password->setText(q(config.secret.password));
                mail_from->setText(q(config.from));
                mail_to->setText(q(join(config.recipients)));
            }
        },
        c.config);
    kind->setCurrentIndex(
        static_cast<int>(std::find(kinds.begin(), kinds.end(), kind_of(c)) - kinds.begin()));

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("类型"), kind);
    form->addRow(QStringLiteral("名称"), name);
    const auto row = [&](const QString& label, QWidget* field, std::vector<channel_kind> shown) {
        form->addRow(label, field);
        rows_.emplace_back(field, std::move(shown));
    };
    using k = channel_kind;
    row(QStringLiteral("Webhook 地址"), webhook_url,
        {k::wecom, k::dingtalk, k::feishu, k::webhook});
    row(QStringLiteral("加签密钥（可选）"), signing_secret, {k::dingtalk, k::feishu});
    row(QStringLiteral("内容类型"), content_type, {k::webhook});
    row(QStringLiteral("内容模板"), body_template, {k::webhook});
    row(QStringLiteral("SMTP 服务器"), mail_server, {k::email});
    row(QStringLiteral("登录名"), mail_user, {k::email});
    row(QStringLiteral("密码"), mail_password, {k::email});
    row(QStringLiteral("发件人"), mail_from, {k::email});
    row(QStringLiteral("收件人"), mail_to, {k::email});
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(problem);
    layout->addWidget(buttons);
    connect(kind, &QComboBox::currentIndexChanged, this, [this] { show_fields_of_kind(); });
    show_fields_of_kind();
}

void channel_form::show_fields_of_kind() {
    const channel_kind chosen = kinds[static_cast<std::size_t>(std::max(0, kind->currentIndex()))];
    auto* form =
        static_cast<QFormLayout*>(static_cast<QVBoxLayout*>(layout())->itemAt(0)->layout());
    for (const auto& [field, shown] : rows_) {
        const bool visible = std::find(shown.begin(), shown.end(), chosen) != shown.end();
        form->setRowVisible(field, visible);
    }
}

channel channel_form::edited() const {
    channel c;
    c.id = id_;
    c.name = s(name->text().trimmed());
    const std::string url = s(webhook_url->text().trimmed());
    switch (kinds[static_cast<std::size_t>(std::max(0, kind->currentIndex()))]) {
        case channel_kind::wecom:
            c.config = wecom_robot{{url}};
            break;
        case channel_kind::dingtalk:
            c.config = dingtalk_robot{{url, s(signing_secret->text().trimmed())}};
            break;
        case channel_kind::feishu:
            c.config = feishu_bot{{url, s(signing_secret->text().trimmed())}};
            break;
        case channel_kind::webhook:
            c.config = generic_webhook{
                s(content_type->text().trimmed()), s(body_template->toPlainText()), {url}};
            break;
        case channel_kind::email:
            c.config = email_account{s(mail_server->text().trimmed()),
                                     s(mail_user->text()),
                                     s(mail_from->text().trimmed()),
                                     split_addresses(mail_to->text()),
                                     {s(mail_password->text())}};
            break;
    }
    return c;
}

void channel_form::accept() {
    // A channel that cannot send is not taken; the reason never quotes a secret.
    if (const std::optional<channel_defect> why = channel_defect_of(edited())) {
        problem->setText(q(operator_reason(*why)));
        return;
    }
    QDialog::accept();
}

alert_channels_dialog::alert_channels_dialog(alert_settings settings, saver save, log_line log,
                                             QWidget* parent)
    : QDialog(parent),
      settings_(std::move(settings)),
      save_(std::move(save)),
      log_(std::move(log)),
      mailbox_(std::make_shared<result_mailbox>(this)) {
    setWindowTitle(QStringLiteral("告警通道"));
    list = new QListWidget(this);
    add_button = new QPushButton(QStringLiteral("添加"), this);
    edit_button = new QPushButton(QStringLiteral("编辑"), this);
    remove_button = new QPushButton(QStringLiteral("删除"), this);
    test_button = new QPushButton(QStringLiteral("发送测试"), this);
    reminder_hours = new QSpinBox(this);
    reminder_hours->setRange(0, 24 * 7);
    reminder_hours->setValue(settings_.reminder_hours);
    answer = new QLabel(this);
    answer->setWordWrap(true);
    answer->setTextFormat(Qt::PlainText);

    auto* side = new QVBoxLayout;
    for (QPushButton* b : {add_button, edit_button, remove_button, test_button}) side->addWidget(b);
    side->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(list);
    top->addLayout(side);
    auto* reminder_row = new QHBoxLayout;
    reminder_row->addWidget(new QLabel(QStringLiteral("提醒间隔（小时，0 为关闭）"), this));
    reminder_row->addWidget(reminder_hours);
    reminder_row->addStretch();
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("勾选的通道在服务状态变化时收到告警："), this));
    layout->addLayout(top);
    layout->addLayout(reminder_row);
    layout->addWidget(answer);
    layout->addWidget(buttons);
    resize(460, 320);

    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(add_button, &QPushButton::clicked, this, [this] { add_channel(); });
    connect(edit_button, &QPushButton::clicked, this, [this] { edit_channel(); });
    connect(remove_button, &QPushButton::clicked, this, [this] { remove_channel(); });
    connect(test_button, &QPushButton::clicked, this, [this] { send_test(); });
    connect(list, &QListWidget::itemDoubleClicked, this, [this] { edit_channel(); });
    connect(list, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        const int row = list->row(item);
        if (row >= 0 && row < static_cast<int>(settings_.channels.size()))
            settings_.channels[static_cast<std::size_t>(row)].enabled =
                item->checkState() == Qt::Checked;
    });
    refill();
}

alert_channels_dialog::~alert_channels_dialog() { mailbox_->close(); }

void alert_channels_dialog::refill() {
    const int row = list->currentRow();
    const QSignalBlocker quiet(list);
    list->clear();
    for (const channel& c : settings_.channels) {
        auto* item =
            new QListWidgetItem(kind_caption(kind_of(c)) + QStringLiteral("：") +
                                    (c.name.empty() ? QStringLiteral("（未命名）") : q(c.name)),
                                list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(c.enabled ? Qt::Checked : Qt::Unchecked);
        item->setToolTip(QStringLiteral("启用"));
    }
    list->setCurrentRow(std::min(std::max(row, 0), list->count() - 1));
}

std::string alert_channels_dialog::fresh_id() const {
    for (int n = 1;; ++n) {
        const std::string id = "c" + std::to_string(n);
        if (std::none_of(settings_.channels.begin(), settings_.channels.end(),
                         [&id](const channel& c) { return c.id == id; }))
            return id;
    }
}

void alert_channels_dialog::open_channel_form(const channel& c, bool is_new) {
    form_ = new channel_form(c, this);
    form_->setAttribute(Qt::WA_DeleteOnClose);
    connect(form_, &QDialog::accepted, this, [this, is_new, form = form_] {
        channel edited = form->edited();
        if (is_new) {
            settings_.channels.push_back(std::move(edited));
            refill();
            list->setCurrentRow(list->count() - 1);
        } else {
            for (channel& c : settings_.channels) {
                if (c.id == edited.id) {
                    edited.enabled = c.enabled;
                    c = std::move(edited);
                }
            }
            refill();
        }
    });
    connect(form_, &QObject::destroyed, this, [this] { form_ = nullptr; });
    form_->open();
}

void alert_channels_dialog::add_channel() {
    channel c;
    c.id = fresh_id();
    open_channel_form(c, true);
}

void alert_channels_dialog::edit_channel() {
    const int row = list->currentRow();
    if (row < 0 || row >= static_cast<int>(settings_.channels.size())) return;
    open_channel_form(settings_.channels[static_cast<std::size_t>(row)], false);
}

void alert_channels_dialog::remove_channel() {
    const int row = list->currentRow();
    if (row < 0 || row >= static_cast<int>(settings_.channels.size())) return;
    settings_.channels.erase(settings_.channels.begin() + row);
    refill();
}

void alert_channels_dialog::send_test() {
    const int row = list->currentRow();
    if (testing_ || row < 0 || row >= static_cast<int>(settings_.channels.size())) return;
    testing_ = true;
    test_button->setEnabled(false);
    answer->setText(QStringLiteral("正在发送测试消息..."));
    const channel c = settings_.channels[static_cast<std::size_t>(row)];
    alert_facts facts;
    if (server) facts.server = s(server());
    facts.service = "vorn-guard";
    facts.outcome = "测试";
    facts.time = format_date_time(platform().cycle.now());
    const alert message = compose_alert(alert_kind::test, facts);
    // Up to ten seconds of waiting: never on this thread.
    run_in_background<delivery_result>(
        task_kind::test_send, [c, message] { return deliver(message, c, delivery_options{}); },
        mailbox_,
        [this](const delivery_result& result) {
            testing_ = false;
            test_button->setEnabled(true);
            answer->setText(
                (result.delivered ? QStringLiteral("发送成功：") : QStringLiteral("发送失败：")) +
                q(operator_reason(result)));
            if (log_) log_(result.line);
        });
}

void alert_channels_dialog::drain() {
    for (const std::function<void()>& deliver : mailbox_->take_all()) deliver();
}

void alert_channels_dialog::accept() {
    settings_.reminder_hours = reminder_hours->value();
    if (save_) {
        if (const QString problem = save_(settings_); !problem.isEmpty()) {
            answer->setText(QStringLiteral("未能保存：") + problem);
            return;
        }
    }
    QDialog::accept();
}

}  // namespace vorn
