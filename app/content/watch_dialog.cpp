#include "app/content/watch_dialog.h"

#include "app/desktop/platform.h"
#include "engine/shown_text.h"
#include "guard/maintenance.h"
#include "guard/service_catalogue.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStringListModel>
#include <QVBoxLayout>

namespace vorn {
namespace {

// In the order of check_kind.
constexpr check_kind kinds[] = {check_kind::processes, check_kind::unit,    check_kind::tcp_port,
                                check_kind::http,      check_kind::command, check_kind::http_here};

// The page of the check dialog that edits a kind: both HTTP kinds share one.
int page_of(check_kind kind) {
    return static_cast<int>(kind == check_kind::http_here ? check_kind::http : kind);
}

QString text(const std::string& s) { return QString::fromStdString(s); }
std::string bytes(const QString& s) { return s.toStdString(); }

QLineEdit* line_edit(const char* name, QWidget* parent) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    return e;
}

QSpinBox* spin_box(const char* name, int low, int high, const QString& suffix, QWidget* parent) {
    auto* s = new QSpinBox(parent);
    s->setObjectName(QString::fromLatin1(name));
    s->setRange(low, high);
    s->setSuffix(suffix);
    return s;
}

}  // namespace

QString check_kind_text(check_kind kind) {
    switch (kind) {
        case check_kind::processes:
            return QStringLiteral("进程数");
        case check_kind::unit:
            return QStringLiteral("单元状态");
        case check_kind::tcp_port:
            return QStringLiteral("TCP端口");
        case check_kind::http:
            return QStringLiteral("HTTP（在服务器上）");
        case check_kind::command:
            return QStringLiteral("自定义命令");
        case check_kind::http_here:
            return QStringLiteral("HTTP（从本机）");
    }
    return {};
}

check_dialog::check_dialog(const check& current, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("检查"));
    auto* form = new QFormLayout;
    name_ = line_edit("name", this);
    name_->setText(text(current.name));
    form->addRow(QStringLiteral("名称"), name_);
    kind_ = new QComboBox(this);
    kind_->setObjectName(QStringLiteral("kind"));
    for (const check_kind k : kinds) kind_->addItem(check_kind_text(k));
    form->addRow(QStringLiteral("类型"), kind_);
    time_limit_ = spin_box("time_limit", 1, max_time_limit_s, QStringLiteral(" 秒"), this);
    time_limit_->setValue(current.time_limit_s);
    form->addRow(QStringLiteral("时间限制"), time_limit_);

    pages_ = new QStackedWidget(this);
    const auto page = [this](const std::function<void(QFormLayout*)>& fill) {
        auto* w = new QWidget(pages_);
        auto* f = new QFormLayout(w);
        f->setContentsMargins(0, 0, 0, 0);
        fill(f);
        pages_->addWidget(w);
    };
    page([&](QFormLayout* f) {
        service_ = new QComboBox(this);
        service_->setObjectName(QStringLiteral("service"));
        for (const service_option& row : service_catalogue()) {
            service_->addItem(QString::fromUtf8(row.display_name) + QStringLiteral("（") +
                                  QString::fromUtf8(row.unit) + QStringLiteral("）"),
                              row.choice);
        }
        service_->setCurrentIndex(std::max(0, service_->findData(current.service_choice)));
        f->addRow(QStringLiteral("服务"), service_);
    });
    page([&](QFormLayout* f) {
        unit_ = line_edit("check_unit", this);
        unit_->setText(text(current.unit));
        f->addRow(QStringLiteral("单元"), unit_);
    });
    page([&](QFormLayout* f) {
        host_ = line_edit("host", this);
        host_->setText(text(current.host.empty() ? "127.0.0.1" : current.host));
        port_ = spin_box("port", 1, 65535, QString(), this);
        port_->setValue(current.port == 0 ? 80 : current.port);
        f->addRow(QStringLiteral("主机"), host_);
        f->addRow(QStringLiteral("端口"), port_);
    });
    page([&](QFormLayout* f) {
        url_ = line_edit("url", this);
        url_->setText(text(current.url));
        url_->setPlaceholderText(QStringLiteral("http://127.0.0.1/health"));
        statuses_ = line_edit("statuses", this);
        statuses_->setText(text(status_ranges_text(current.accepted_statuses)));
        match_ = new QComboBox(this);
        match_->setObjectName(QStringLiteral("match"));
        match_->addItems({QStringLiteral("不检查内容"), QStringLiteral("包含关键字"),
                          QStringLiteral("匹配正则表达式")});
        match_->setCurrentIndex(static_cast<int>(current.match));
        pattern_ = line_edit("pattern", this);
        pattern_->setText(text(current.pattern));
        latency_ = spin_box("latency", 0, max_time_limit_s * 1000, QStringLiteral(" 毫秒"), this);
        latency_->setSpecialValueText(QStringLiteral("不限"));
        latency_->setValue(current.latency_limit_ms);
        f->addRow(QStringLiteral("URL"), url_);
        f->addRow(QStringLiteral("可接受状态码"), statuses_);
        f->addRow(QStringLiteral("内容"), match_);
        f->addRow(QStringLiteral("关键字/正则"), pattern_);
        f->addRow(QStringLiteral("延迟上限（警告）"), latency_);
    });
    page([&](QFormLayout* f) {
        command_ = line_edit("command", this);
        command_->setText(text(current.command));
        f->addRow(QStringLiteral("命令"), command_);
        auto* hint = new QLabel(
            QStringLiteral("退出状态 0 正常，1 警告，2 严重，其他为未知；只在自己的设置文件中运行"),
            this);
        hint->setWordWrap(true);
        f->addRow(hint);
    });
    const auto show_kind = [this](int index) {
        const check_kind k = kinds[index];
        pages_->setCurrentIndex(page_of(k));
        // Seen from the server, a local address; from here, the one the users open.
        url_->setPlaceholderText(k == check_kind::http_here
                                     ? QStringLiteral("https://www.example.com/")
                                     : QStringLiteral("http://127.0.0.1/health"));
    };
    connect(kind_, &QComboBox::currentIndexChanged, this, show_kind);
    kind_->setCurrentIndex(static_cast<int>(current.kind));
    show_kind(kind_->currentIndex());

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, &check_dialog::accept_if_valid);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(pages_);
    layout->addWidget(buttons);
}

check check_dialog::edited() const {
    check c;
    c.name = bytes(name_->text());
    c.kind = kinds[kind_->currentIndex()];
    c.time_limit_s = time_limit_->value();
    switch (c.kind) {
        case check_kind::processes:
            c.service_choice = service_->currentData().toInt();
            break;
        case check_kind::unit:
            c.unit = bytes(unit_->text());
            break;
        case check_kind::tcp_port:
            c.host = bytes(host_->text());
            c.port = port_->value();
            break;
        case check_kind::http:
        case check_kind::http_here:
            c.url = bytes(url_->text());
            // An unreadable list is refused below with the module's words.
            c.accepted_statuses =
                parse_status_ranges(bytes(statuses_->text())).value_or(std::vector<status_range>{});
            c.match = static_cast<body_match>(match_->currentIndex());
            if (c.match != body_match::none) c.pattern = bytes(pattern_->text());
            c.latency_limit_ms = latency_->value();
            break;
        case check_kind::command:
            c.command = bytes(command_->text());
            break;
    }
    return c;
}

void check_dialog::accept_if_valid() {
    const std::string why = check_refusal(edited());
    if (!why.empty()) {
        platform().message_box(this, text(why));
        return;
    }
    accept();
}

watch_dialog::watch_dialog(const watch_settings& current, ask_fn ask,
                           std::function<QString(const watch_settings&)> save, QWidget* parent)
    : QDialog(parent), ask_(std::move(ask)), save_(std::move(save)), checks_(current.checks) {
    setWindowTitle(QStringLiteral("守护内容"));
    auto* form = new QFormLayout;
    unit_ = line_edit("unit", this);
    unit_->setText(text(current.unit));
    unit_->setPlaceholderText(QStringLiteral("留空：按所选的预设服务"));
    unit_model_ = new QStringListModel(this);
    auto* completer = new QCompleter(unit_model_, this);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setFilterMode(Qt::MatchContains);
    unit_->setCompleter(completer);
    form->addRow(QStringLiteral("服务单元"), unit_);
    units_state_ = new QLabel(this);
    units_state_->setObjectName(QStringLiteral("units_state"));
    units_state_->setWordWrap(true);
    form->addRow(QString(), units_state_);

    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("checks"));
    auto* add = new QPushButton(QStringLiteral("添加…"), this);
    add->setObjectName(QStringLiteral("add"));
    auto* edit = new QPushButton(QStringLiteral("编辑…"), this);
    edit->setObjectName(QStringLiteral("edit"));
    auto* remove = new QPushButton(QStringLiteral("删除"), this);
    remove->setObjectName(QStringLiteral("remove"));
    connect(add, &QPushButton::clicked, this, &watch_dialog::add_check);
    connect(edit, &QPushButton::clicked, this, &watch_dialog::edit_check);
    connect(list_, &QListWidget::itemDoubleClicked, this, &watch_dialog::edit_check);
    connect(remove, &QPushButton::clicked, this, &watch_dialog::remove_check);
    auto* list_buttons = new QVBoxLayout;
    list_buttons->addWidget(add);
    list_buttons->addWidget(edit);
    list_buttons->addWidget(remove);
    list_buttons->addStretch();
    auto* list_row = new QHBoxLayout;
    list_row->addWidget(list_);
    list_row->addLayout(list_buttons);
    form->addRow(QStringLiteral("检查"), list_row);
    auto* list_hint = new QLabel(
        QStringLiteral("没有检查时每次都重启服务；有检查时只在检查严重失败时重启，警告只告警"),
        this);
    list_hint->setWordWrap(true);
    form->addRow(QString(), list_hint);

    restart_way_ = new QButtonGroup(this);
    auto* default_way = new QRadioButton(QStringLiteral("sudo systemctl restart 单元"), this);
    default_way->setObjectName(QStringLiteral("default_restart"));
    auto* own_way = new QRadioButton(QStringLiteral("自定义命令"), this);
    own_way->setObjectName(QStringLiteral("own_restart"));
    restart_way_->addButton(default_way, 0);
    restart_way_->addButton(own_way, 1);
    restart_command_ = line_edit("restart_command", this);
    restart_command_->setText(text(current.restart_command));
    (current.restart_command.empty() ? default_way : own_way)->setChecked(true);
    restart_command_->setEnabled(own_way->isChecked());
    connect(own_way, &QRadioButton::toggled, restart_command_, &QLineEdit::setEnabled);
    auto* restart_rows = new QVBoxLayout;
    restart_rows->addWidget(default_way);
    auto* own_row = new QHBoxLayout;
    own_row->addWidget(own_way);
    own_row->addWidget(restart_command_, 1);
    restart_rows->addLayout(own_row);
    form->addRow(QStringLiteral("重启方式"), restart_rows);
    grace_ = spin_box("grace", 0, max_grace_seconds, QStringLiteral(" 秒"), this);
    grace_->setValue(current.grace_seconds);
    form->addRow(QStringLiteral("重启后等待"), grace_);

    // The restart rules, compact: two to a row.
    rules_group_ = new QGroupBox(QStringLiteral("重启规则"), this);
    rules_group_->setObjectName(QStringLiteral("restart_rules"));
    auto* grid = new QGridLayout(rules_group_);
    struct rule_row {
        int restart_rules::*field;
        const char* name;
        const char* label;
        int low;
        int high;
        const char* suffix;
    };
    const rule_row rule_rows[] = {
        {&restart_rules::confirm_wait_seconds, "confirm_wait_seconds", "失败后复查", 0, 3600,
         " 秒"},
        {&restart_rules::reminder_minutes, "reminder_minutes", "停止后提醒间隔", 0, 10080, " 分钟"},
        {&restart_rules::max_restarts, "max_restarts", "最多重启", 1, 100, " 次"},
        {&restart_rules::restart_window_minutes, "restart_window_minutes", "统计时长", 1, 10080,
         " 分钟"},
        {&restart_rules::first_backoff_minutes, "first_backoff_minutes", "重启间隔起始", 0, 1440,
         " 分钟"},
        {&restart_rules::backoff_cap_minutes, "backoff_cap_minutes", "重启间隔上限", 0, 1440,
         " 分钟"},
        {&restart_rules::reset_after_healthy_minutes, "reset_after_healthy_minutes",
         "正常后计数清零", 1, 10080, " 分钟"},
        {&restart_rules::rearm_after_healthy_minutes, "rearm_after_healthy_minutes",
         "正常后恢复重启", 1, 10080, " 分钟"},
        {&restart_rules::flap_changes, "flap_changes", "反复启停：变化", 1, 1000, " 次"},
        {&restart_rules::flap_cycles, "flap_cycles", "在最近检查中", 1, 1000, " 次"},
        {&restart_rules::stable_cycles, "stable_cycles", "稳定后解除", 1, 1000, " 次检查"},
    };
    int at = 0;
    for (const rule_row& r : rule_rows) {
        QSpinBox* box = spin_box(r.name, r.low, r.high, QString::fromUtf8(r.suffix), rules_group_);
        rule_fields_.emplace_back(r.field, box);
        grid->addWidget(new QLabel(QString::fromUtf8(r.label), rules_group_), at / 2, at % 2 * 2);
        grid->addWidget(box, at / 2, at % 2 * 2 + 1);
        ++at;
    }
    const int weekly_row = (at + 1) / 2;
    weekly_ = line_edit("weekly", rules_group_);
    weekly_->setPlaceholderText(QStringLiteral("例：sat,sun 02:00 120; daily 04:00 15"));
    grid->addWidget(new QLabel(QStringLiteral("每周维护"), rules_group_), weekly_row, 0);
    grid->addWidget(weekly_, weekly_row, 1, 1, 3);
    auto* rules_hint = new QLabel(
        QStringLiteral("每周维护：星期（mon…sun，逗号分隔，或 daily）、开始时间、分钟数，"
                       "按本机（桌面）时区，多个用分号分隔；维护中只检查，不重启，不告警。"
                       "提醒间隔为 0 时不提醒。"),
        rules_group_);
    rules_hint->setWordWrap(true);
    grid->addWidget(rules_hint, weekly_row + 1, 0, 1, 4);
    rules_group_->setVisible(false);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, &watch_dialog::try_save);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(rules_group_);
    layout->addWidget(buttons);
    resize(520, 440);
    refresh_list();
    list_units();
}

QStringList watch_dialog::known_units() const { return units_; }

void watch_dialog::show_restart_rules(const restart_rules& rules,
                                      const std::vector<weekly_window>& weekly,
                                      rules_save_fn save) {
    for (const auto& [field, box] : rule_fields_) box->setValue(rules.*field);
    QStringList entries;
    for (const weekly_window& w : weekly) entries << text(weekly_window_text(w));
    weekly_->setText(entries.join(QStringLiteral("; ")));
    save_rules_ = std::move(save);
    rules_group_->setVisible(true);
    resize(width(), std::max(height(), sizeHint().height()));
}

restart_rules watch_dialog::edited_rules() const {
    restart_rules rules;
    for (const auto& [field, box] : rule_fields_) rules.*field = box->value();
    return rules;
}

void watch_dialog::list_units() {
    if (!ask_) return;
    units_state_->setText(QStringLiteral("正在读取服务器上的服务…"));
    QPointer<watch_dialog> self(this);
    ask_(unit_list_command, [self](bool ran, const std::string& out, bool,
                                   const std::string& words) {
        if (self == nullptr) return;
        if (!ran) {
            self->units_state_->setText(QStringLiteral("无法读取服务器上的服务：") + shown(words));
            return;
        }
        self->units_.clear();
        for (const std::string& u : parse_unit_list(out)) self->units_ << text(u);
        self->unit_model_->setStringList(self->units_);
        self->units_state_->setText(
            QStringLiteral("服务器上有 %1 个服务，输入时可补全").arg(self->units_.size()));
    });
}

watch_settings watch_dialog::edited() const {
    watch_settings w;
    w.unit = bytes(unit_->text().trimmed());
    if (restart_way_->checkedId() == 1) w.restart_command = bytes(restart_command_->text());
    w.grace_seconds = grace_->value();
    w.checks = checks_;
    return w;
}

void watch_dialog::refresh_list() {
    list_->clear();
    for (const check& c : checks_) {
        list_->addItem(text(c.name) + QStringLiteral("  [") + check_kind_text(c.kind) +
                       QStringLiteral("]"));
    }
}

// Opened window-modal and taken up when accepted, so no nested event loop runs meanwhile.
void watch_dialog::open_check(const check& current, int row) {
    auto* dialog = new check_dialog(current, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog, row] {
        if (row < 0) {
            checks_.push_back(dialog->edited());
        } else if (row < static_cast<int>(checks_.size())) {
            checks_[static_cast<std::size_t>(row)] = dialog->edited();
        }
        refresh_list();
    });
    dialog->open();
}

void watch_dialog::add_check() {
    check fresh;
    fresh.name = "check" + std::to_string(checks_.size() + 1);
    fresh.kind = check_kind::http;
    open_check(fresh, -1);
}

void watch_dialog::edit_check() {
    const int row = list_->currentRow();
    if (row < 0 || row >= static_cast<int>(checks_.size())) return;
    open_check(checks_[static_cast<std::size_t>(row)], row);
}

void watch_dialog::remove_check() {
    const int row = list_->currentRow();
    if (row < 0 || row >= static_cast<int>(checks_.size())) return;
    checks_.erase(checks_.begin() + row);
    refresh_list();
}

void watch_dialog::try_save() {
    const watch_settings w = edited();
    if (restart_way_->checkedId() == 1 && w.restart_command.empty()) {
        platform().message_box(this, QStringLiteral("请填写自定义的重启命令"));
        return;
    }
    if (const std::string why = watch_refusal(w); !why.empty()) {
        platform().message_box(this, text(why));
        return;
    }
    if (w.unit.empty() || units_.contains(text(w.unit)) ||
        units_.contains(text(w.unit + ".service")) || !ask_) {
        save_checked(w);
        return;
    }
    // A name the list did not hold: the server itself says whether it knows it.
    QPointer<watch_dialog> self(this);
    ask_(unit_known_command(w.unit), [self, w](bool ran, const std::string&, bool succeeded,
                                               const std::string& words) {
        if (self == nullptr) return;
        if (!ran) {
            platform().message_box(
                self,
                QStringLiteral("无法向服务器确认服务单元 %1：%2").arg(text(w.unit), shown(words)));
            return;
        }
        if (!succeeded) {
            platform().message_box(
                self,
                QStringLiteral("服务器上没有服务单元 %1：%2").arg(text(w.unit), shown(words)));
            return;
        }
        self->save_checked(w);
    });
}

void watch_dialog::save_checked(const watch_settings& w) {
    if (save_rules_) {
        // The rules as the guard will read them back: what contradicts itself is said here.
        const restart_rules_read checked = read_restart_rules(write_restart_rules(edited_rules()));
        if (!checked.refusals.empty()) {
            QString why;
            for (const std::string& r : checked.refusals) why += u'\n' + text(r);
            platform().message_box(this, QStringLiteral("重启规则有矛盾，请修改：") + why);
            return;
        }
        const maintenance_read weekly = read_maintenance({{"weekly", bytes(weekly_->text())}});
        if (!weekly.refusals.empty()) {
            platform().message_box(
                this, QStringLiteral("每周维护写法不对（星期 开始时间 分钟数，如 sat 02:00 "
                                     "120）：") +
                          text(weekly.refusals.front()));
            return;
        }
        if (const QString problem = save_rules_(edited_rules(), weekly.windows.weekly);
            !problem.isEmpty()) {
            platform().message_box(this, QStringLiteral("重启规则未能保存：") + problem);
            return;
        }
    }
    const QString problem = save_ ? save_(w) : QString();
    if (!problem.isEmpty()) {
        platform().message_box(this, QStringLiteral("守护内容未能保存：") + problem);
        return;
    }
    accept();
}

}  // namespace vorn
