#include "app/alerts/alert_channels_dialog.h"

#include "alert/channel_format.h"
#include "alert/delivery.h"
#include "alert/operator_reason.h"
#include "alert/policy.h"
#include "app/desktop/platform.h"
#include "engine/background_task.h"
#include "guard/date_time.h"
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
#include <QTimer>
#include <QVBoxLayout>

#include <climits>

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

// Where each kind's address and secret come from, in the words the services' own settings use.
QString kind_help_text(channel_kind k) {
    switch (k) {
        case channel_kind::wecom:
            return QStringLiteral(
                "企业微信：在群聊中打开 群设置 → 群机器人 → 添加机器人，复制它的 Webhook 地址。");
        case channel_kind::dingtalk:
            return QStringLiteral(
                "钉钉：群设置 → 机器人 → 添加机器人 → 自定义机器人；安全设置 选 加签，"
                "把 SEC 开头的密钥填入加签密钥，再复制 Webhook 地址。");
        case channel_kind::feishu:
            return QStringLiteral(
                "飞书：群设置 → 群机器人 → 添加机器人 → 自定义机器人，复制 Webhook 地址；"
                "开启了 签名校验 时，把它给的密钥填入加签密钥。");
        case channel_kind::webhook:
            return QStringLiteral(
                "通用 Webhook：任何接收 POST 请求的 https:// "
                "地址；内容模板中的占位符换成告警内容。");
        case channel_kind::email:
            return QStringLiteral(
                "电子邮件：邮箱服务商的 SMTP 服务器和端口（smtps://…:465 或 smtp://…:587）；"
                "QQ、163 等邮箱的密码处填 授权码（或应用专用密码），不是网页登录密码。");
    }
    return QString();
}

QString placeholder_meaning(std::string_view name) {
    static const std::array<std::pair<std::string_view, const char*>, 6> meanings{{
        {"{summary}", "摘要"},
        {"{body}", "正文"},
        {"{server}", "服务器"},
        {"{service}", "服务"},
        {"{outcome}", "结果"},
        {"{time}", "时间"},
    }};
    for (const auto& [known, meaning] : meanings) {
        if (known == name) return QString::fromUtf8(meaning);
    }
    return QString();
}

QString placeholders_text() {
    QString text = QStringLiteral("可用占位符：");
    bool first = true;
    for (const std::string_view name : template_placeholders()) {
        if (!first) text += QStringLiteral("，");
        first = false;
        text += QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
        const QString meaning = placeholder_meaning(name);
        if (!meaning.isEmpty()) text += u' ' + meaning;
    }
    return text;
}

// Room for a wrapped label: `width`, and the height the tallest of `texts` takes at that width.
// Reserved up front, because a window does not grow for the wrapped height of a text set later.
void reserve_room(QLabel* label, int width, const QStringList& texts) {
    int height = 0;
    for (const QString& text : texts) {
        height =
            std::max(height, label->fontMetrics()
                                 .boundingRect(QRect(0, 0, width, INT_MAX), Qt::TextWordWrap, text)
                                 .height());
    }
    label->setMinimumSize(width, height);
}

QLineEdit* secret_field(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setEchoMode(QLineEdit::Password);
    return field;
}

// A secret field with its 显示 box beside it, off at first.
QWidget* with_reveal(QLineEdit* field, QCheckBox*& reveal, const QString& caption,
                     QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    field->setParent(holder);
    reveal = new QCheckBox(QStringLiteral("显示"), holder);
    reveal->setAccessibleName(QStringLiteral("显示") + caption);
    QObject::connect(reveal, &QCheckBox::toggled, field, [field](bool shown) {
        field->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
    row->addWidget(field, 1);
    row->addWidget(reveal);
    return holder;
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
    setSizeGripEnabled(true);
    kind = new QComboBox(this);
    for (channel_kind k : kinds) kind->addItem(kind_caption(k));
    kind_help = new QLabel(this);
    kind_help->setWordWrap(true);
    kind_help->setTextFormat(Qt::PlainText);
    placeholders = new QLabel(placeholders_text(), this);
    placeholders->setWordWrap(true);
    placeholders->setTextFormat(Qt::PlainText);
    placeholders->setTextInteractionFlags(Qt::TextSelectableByMouse);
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
    // A robot's address runs to about 90 characters; most of it shows at once.
    webhook_url->setMinimumWidth(webhook_url->fontMetrics().horizontalAdvance(
        QStringLiteral("https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=")));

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
    // Fields widen with the dialog on every style, so a long address can be seen whole.
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->addRow(QStringLiteral("类型"), kind);
    form->addRow(QString(), kind_help);
    form->addRow(QStringLiteral("名称"), name);
    const auto add_row = [&](const QString& caption, QWidget* widget,
                             std::vector<channel_kind> shown, bool required,
                             std::function<bool()> empty = {}) {
        form->addRow(required ? caption + QStringLiteral(" *") : caption, widget);
        rows_.push_back({widget, caption, std::move(shown), required, std::move(empty)});
    };
    const auto blank = [](QLineEdit* field) {
        return [field] { return field->text().trimmed().isEmpty(); };
    };
    using k = channel_kind;
    const QString url_caption = QStringLiteral("Webhook 地址");
    add_row(url_caption, with_reveal(webhook_url, show_webhook_url, url_caption, this),
            {k::wecom, k::dingtalk, k::feishu, k::webhook}, true, blank(webhook_url));
    add_row(QStringLiteral("加签密钥（可选）"),
            with_reveal(signing_secret, show_signing_secret, QStringLiteral("加签密钥"), this),
            {k::dingtalk, k::feishu}, false);
    add_row(QStringLiteral("内容类型"), content_type, {k::webhook}, true, blank(content_type));
    add_row(QStringLiteral("内容模板"), body_template, {k::webhook}, false);
    add_row(QString(), placeholders, {k::webhook}, false);
    add_row(QStringLiteral("SMTP 服务器"), mail_server, {k::email}, true, blank(mail_server));
    add_row(QStringLiteral("登录名"), mail_user, {k::email}, false);
    add_row(QStringLiteral("密码"),
            with_reveal(mail_password, show_mail_password, QStringLiteral("密码"), this),
            {k::email}, false);
    add_row(QStringLiteral("发件人"), mail_from, {k::email}, true, blank(mail_from));
    add_row(QStringLiteral("收件人"), mail_to, {k::email}, true,
            [this] { return split_addresses(mail_to->text()).empty(); });
    auto* required_note = new QLabel(QStringLiteral("* 为必填项"), this);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(required_note);
    layout->addWidget(problem);
    layout->addWidget(buttons);
    connect(kind, &QComboBox::currentIndexChanged, this, [this] {
        problem->clear();
        show_fields_of_kind();
    });
    // The help line sits in the field column, which is never narrower than this.
    QStringList helps;
    for (channel_kind k : kinds) helps << kind_help_text(k);
    reserve_room(kind_help, webhook_url->minimumWidth(), helps);
    reserve_room(placeholders, webhook_url->minimumWidth(), {placeholders->text()});
    show_fields_of_kind();
    resize(std::max(sizeHint().width(),
                    webhook_url->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 110),
           sizeHint().height());
}

channel_kind channel_form::chosen_kind() const {
    return kinds[static_cast<std::size_t>(std::max(0, kind->currentIndex()))];
}

void channel_form::show_fields_of_kind() {
    const channel_kind chosen = chosen_kind();
    kind_help->setText(kind_help_text(chosen));
    auto* form =
        static_cast<QFormLayout*>(static_cast<QVBoxLayout*>(layout())->itemAt(0)->layout());
    for (const row& r : rows_) {
        const bool visible = std::find(r.shown.begin(), r.shown.end(), chosen) != r.shown.end();
        form->setRowVisible(r.widget, visible);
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
    const channel_kind chosen = chosen_kind();
    for (const row& r : rows_) {
        const bool shown = std::find(r.shown.begin(), r.shown.end(), chosen) != r.shown.end();
        if (shown && r.required && r.empty && r.empty()) {
            problem->setText(QStringLiteral("请填写“") + r.caption +
                             QStringLiteral("”，它是必填项。"));
            return;
        }
    }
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
      state_timer_(new QTimer(this)),
      mailbox_(std::make_shared<result_mailbox>(this)) {
    setWindowTitle(QStringLiteral("告警通道"));
    setSizeGripEnabled(true);
    list = new QListWidget(this);
    list->setAccessibleName(QStringLiteral("告警通道列表"));
    // The hint lives in the list's own area, so it is where the first channel will appear.
    empty_hint = new QLabel(
        QStringLiteral("还没有告警通道。按右侧的“添加”新建一个：企业微信、钉钉、飞书机器人，"
                       "通用 Webhook 或电子邮件。"),
        list->viewport());
    empty_hint->setWordWrap(true);
    empty_hint->setAlignment(Qt::AlignCenter);
    empty_hint->setForegroundRole(QPalette::PlaceholderText);
    auto* hint_layout = new QVBoxLayout(list->viewport());
    hint_layout->addWidget(empty_hint);
    // The list never gets too small for its hint: the viewport is no layout's item, so its room
    // is the list's minimum size.
    reserve_room(empty_hint,
                 empty_hint->fontMetrics().horizontalAdvance(QString(14, QChar(0x4E00))),
                 {empty_hint->text()});
    const QMargins around = hint_layout->contentsMargins();
    const int frame = 2 * list->frameWidth();
    list->setMinimumSize(empty_hint->minimumWidth() + around.left() + around.right() + frame,
                         empty_hint->minimumHeight() + around.top() + around.bottom() + frame);
    add_button = new QPushButton(QStringLiteral("添加"), this);
    edit_button = new QPushButton(QStringLiteral("编辑"), this);
    remove_button = new QPushButton(QStringLiteral("删除"), this);
    test_button = new QPushButton(QStringLiteral("发送测试"), this);
    reminder_hours = new QSpinBox(this);
    reminder_hours->setRange(0, 24 * 7);
    reminder_hours->setValue(settings_.reminder_hours);
    const QString reminder_caption = QStringLiteral("提醒间隔（小时，0 为关闭）");
    reminder_hours->setAccessibleName(reminder_caption);
    answer = new QLabel(this);
    answer->setWordWrap(true);
    answer->setTextFormat(Qt::PlainText);
    answer->setAccessibleName(QStringLiteral("测试结果"));
    state_line = new QLabel(this);
    state_line->setWordWrap(true);
    state_line->setTextFormat(Qt::PlainText);
    state_line->setAccessibleName(QStringLiteral("通道状态"));
    state_line->setVisible(false);

    auto* side = new QVBoxLayout;
    for (QPushButton* b : {add_button, edit_button, remove_button, test_button}) side->addWidget(b);
    side->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(list);
    top->addLayout(side);
    auto* reminder_row = new QHBoxLayout;
    auto* reminder_label = new QLabel(reminder_caption, this);
    reminder_label->setBuddy(reminder_hours);
    reminder_row->addWidget(reminder_label);
    reminder_row->addWidget(reminder_hours);
    reminder_row->addStretch();
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("勾选的通道在服务状态变化时收到告警："), this));
    layout->addLayout(top, 1);
    layout->addWidget(state_line);
    layout->addLayout(reminder_row);
    layout->addWidget(answer);
    layout->addWidget(buttons);
    resize(520, 360);
    state_timer_->setInterval(2000);
    connect(state_timer_, &QTimer::timeout, this, [this] { refresh_states(); });

    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(add_button, &QPushButton::clicked, this, [this] { add_channel(); });
    connect(edit_button, &QPushButton::clicked, this, [this] { edit_channel(); });
    connect(remove_button, &QPushButton::clicked, this, [this] { remove_channel(); });
    connect(test_button, &QPushButton::clicked, this, [this] { send_test(); });
    connect(list, &QListWidget::itemDoubleClicked, this, [this] { edit_channel(); });
    connect(list, &QListWidget::currentRowChanged, this, [this] { selection_changed(); });
    connect(list, &QListWidget::itemSelectionChanged, this, [this] { selection_changed(); });
    connect(list, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        const int row = list->row(item);
        if (row >= 0 && row < static_cast<int>(settings_.channels.size()))
            settings_.channels[static_cast<std::size_t>(row)].enabled =
                item->checkState() == Qt::Checked;
    });
    refill();
}

alert_channels_dialog::~alert_channels_dialog() {
    mailbox_->close();
    // An open form is a child, deleted once this object is no longer a dialog: its end must not
    // reach back into it.
    if (form_) form_->disconnect(this);
}

QString alert_channels_dialog::item_text(const channel& c) const {
    QString text = kind_caption(kind_of(c)) + QStringLiteral("：") +
                   (c.name.empty() ? QStringLiteral("（未命名）") : q(c.name));
    if (const vorn::channel_state* st = state_of(known_states_, c.id); st && st->failing) {
        text += QStringLiteral("（发送失败）");
    }
    return text;
}

QString alert_channels_dialog::state_text(const channel& c) const {
    const vorn::channel_state* st = state_of(known_states_, c.id);
    if (st == nullptr) return QStringLiteral("上次发送：暂无记录；待发送：0 条");
    const std::int64_t at = st->failing ? st->last_failed_at : st->last_delivered_at;
    QString text = QStringLiteral("上次发送：");
    if (at == 0 && !st->failing) {
        text += QStringLiteral("暂无记录");
    } else {
        if (at != 0) text += q(format_date_time(at)) + u' ';
        text += st->failing ? QStringLiteral("失败") : QStringLiteral("成功");
    }
    text += QStringLiteral("；待发送：") + QString::number(st->pending) + QStringLiteral(" 条");
    if (!st->last_error.empty()) {
        text += QStringLiteral("\n最近错误");
        if (st->last_failed_at != 0) {
            text += QStringLiteral("（") + q(format_date_time(st->last_failed_at)) +
                    QStringLiteral("）");
        }
        text += QStringLiteral("：") + q(st->last_error);
    }
    return text;
}

const channel* alert_channels_dialog::selected() const {
    const int row = list->currentRow();
    if (row < 0 || row >= static_cast<int>(settings_.channels.size())) return nullptr;
    if (list->item(row) == nullptr || !list->item(row)->isSelected()) return nullptr;
    return &settings_.channels[static_cast<std::size_t>(row)];
}

void alert_channels_dialog::refill() {
    const int row = list->currentRow();
    {
        const QSignalBlocker quiet(list);
        list->clear();
        for (const channel& c : settings_.channels) {
            auto* item = new QListWidgetItem(item_text(c), list);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(c.enabled ? Qt::Checked : Qt::Unchecked);
            item->setToolTip(QStringLiteral("启用"));
        }
        list->setCurrentRow(std::min(std::max(row, 0), list->count() - 1));
    }
    empty_hint->setVisible(list->count() == 0);
    selection_changed();
}

void alert_channels_dialog::selection_changed() {
    const channel* c = selected();
    const std::string id = c ? c->id : std::string();
    // A test answer belongs to the channel it was sent through.
    if (id != selected_id_) {
        selected_id_ = id;
        answer->clear();
    }
    edit_button->setEnabled(c != nullptr);
    remove_button->setEnabled(c != nullptr);
    test_button->setEnabled(c != nullptr && !testing_);
    state_line->setVisible(states_ && c != nullptr);
    if (states_ && c != nullptr) state_line->setText(state_text(*c));
}

void alert_channels_dialog::show_states(state_source source) {
    states_ = std::move(source);
    if (states_) {
        state_timer_->start();
    } else {
        state_timer_->stop();
    }
    refresh_states();
}

void alert_channels_dialog::refresh_states() {
    known_states_ = states_ ? states_() : std::vector<vorn::channel_state>{};
    {
        const QSignalBlocker quiet(list);
        for (int row = 0; row < list->count() && row < static_cast<int>(settings_.channels.size());
             ++row) {
            list->item(row)->setText(item_text(settings_.channels[static_cast<std::size_t>(row)]));
        }
    }
    selection_changed();
}

std::string alert_channels_dialog::fresh_id() const {
    for (int n = 1;; ++n) {
        const std::string id = "c" + std::to_string(n);
        // An id the queue still has a record for would hand that record to the new channel.
        if (std::none_of(settings_.channels.begin(), settings_.channels.end(),
                         [&id](const channel& c) { return c.id == id; }) &&
            state_of(known_states_, id) == nullptr)
            return id;
    }
}

void alert_channels_dialog::open_channel_form(const channel& c, bool is_new) {
    form_ = new channel_form(c, this);
    form_->setWindowTitle(is_new ? QStringLiteral("添加告警通道") : QStringLiteral("编辑告警通道"));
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
    if (const channel* c = selected()) open_channel_form(*c, false);
}

void alert_channels_dialog::remove_channel() {
    const channel* c = selected();
    if (c == nullptr) return;
    settings_.channels.erase(settings_.channels.begin() + (c - settings_.channels.data()));
    refill();
}

void alert_channels_dialog::send_test() {
    const channel* chosen = selected();
    if (testing_ || chosen == nullptr) return;
    testing_ = true;
    test_button->setEnabled(false);
    answer->setText(QStringLiteral("正在发送测试消息…"));
    const channel c = *chosen;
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
        [this, id = c.id, name = c.name](const delivery_result& result) {
            testing_ = false;
            // Another channel chosen meanwhile: the answer names the one it came from.
            const QString whose = id == selected_id_
                                      ? QString()
                                      : QStringLiteral("“") + q(name) + QStringLiteral("”");
            answer->setText(
                whose +
                (result.delivered ? QStringLiteral("发送成功：") : QStringLiteral("发送失败：")) +
                q(operator_reason(result)));
            selection_changed();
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
