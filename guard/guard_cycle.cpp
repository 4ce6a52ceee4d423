#include "guard/guard_cycle.h"

#include "app/main_window.h"
#include "app/platform.h"
#include "app/whole_number.h"
#include "guard/service_catalogue.h"
#include "ssh/remote_command.h"
#include "ssh/ssh_library.h"
#include "ui_main_window.h"

#include <QRadioButton>

#include <array>
#include <atomic>
#include <string>

namespace vorn {
namespace {

constexpr int poll_attempts = 15;
constexpr std::int64_t poll_budget_seconds = 15;

std::atomic<int> workers_running{0};

// The eight controls locked while a cycle runs, in their locking order.
std::array<QWidget*, 8> guard_controls() {
    Ui::main_window& c = controls();
    return {c.按钮2, c.按钮3, c.单选框3, c.单选框4, c.单选框5, c.单选框6, c.单选框7, c.编辑框6};
}

void set_guard_controls_enabled(bool enabled) {
    for (QWidget* w : guard_controls()) w->setEnabled(enabled);
}

QRadioButton* radio_of(const service_option& row) {
    return current_window()->findChild<QRadioButton*>(QString::fromUtf8(row.radio));
}

enum class cycle_end { restarted, connection_failed, poll_timed_out, no_answer };

QString outcome_text(cycle_end end) {
    switch (end) {
        case cycle_end::restarted: return QStringLiteral("已重启");
        case cycle_end::connection_failed: return QStringLiteral("连接失败");
        case cycle_end::poll_timed_out: return QStringLiteral("查询超时");
        case cycle_end::no_answer: return QStringLiteral("查询无应答");
    }
    return {};
}

// Every ending of a cycle that had a service reschedules from now, restarts the countdown, tells
// the operator how it went and unlocks the window, so one dropped connection never stops the
// guard for good.
void reschedule_and_unlock(cycle_end end) {
    app_state& s = state();
    const date_time ended = platform().now();
    s.next_check = ended + std::int64_t{s.interval_minutes.load()} * 60;
    on_window_thread([end, ended] {
        set_timer_period(1000);
        refresh_countdown();
        controls().标签9->setText(QString::fromStdString(format_clock(ended)) + u' ' + outcome_text(end));
    });
    finish_guard_cycle();
}

struct connection_details {
    std::string host;
    std::int32_t port = 0;
    std::string user;
    std::string password;
};

}  // namespace

QString countdown_text(std::int64_t total) {
    const std::int64_t days = total / 86400;
    std::int64_t r = total - days * 86400;
    const std::int64_t hours = r / 3600;
    r -= hours * 3600;
    const std::int64_t minutes = r / 60;
    const std::int64_t seconds = r - minutes * 60;
    return QStringLiteral("下一次检查：%1天%2时%3分%4秒").arg(days).arg(hours).arg(minutes).arg(seconds);
}

void arm_guard() {
    Ui::main_window& c = controls();
    app_state& s = state();
    for (QLineEdit* field : {c.编辑框1, c.编辑框2, c.编辑框3, c.编辑框4}) {
        if (field->text().isEmpty()) {
            platform().message_box(QStringLiteral("请先填写远程信息并测试连接"));
            return;
        }
    }
    const service_option* chosen = nullptr;
    for (const service_option& row : service_catalogue()) {
        if (radio_of(row)->isChecked()) {
            chosen = &row;
            break;
        }
    }
    if (chosen == nullptr) {
        platform().message_box(QStringLiteral("请选择需要守护的服务"));
        return;
    }
    s.service_choice = chosen->choice;
    s.service_name = QString::fromUtf8(chosen->display_name);

    const QString interval_text = c.编辑框6->text();
    if (interval_text.isEmpty() || whole_number_from_text(interval_text) < 1) {
        platform().message_box(QStringLiteral("请填写有效的检查间隔（至少1分钟）"));
        return;
    }
    s.interval_minutes = whole_number_from_text(interval_text);
    s.next_check = platform().now() + std::int64_t{s.interval_minutes.load()} * 60;
    c.标签6->setText(QStringLiteral("等待执行中..."));
    set_timer_period(1000);
    refresh_countdown();
}

void refresh_countdown() {
    app_state& s = state();
    // Both times are whole seconds, so the difference is already truncated; 64 bits keep an
    // unset or far-off next check from overflowing.
    const std::int64_t total = s.next_check.load() - platform().now();
    if (total > 0) {
        controls().标签6->setText(countdown_text(total));
        return;
    }
    set_timer_period(0);
    controls().标签6->setText(QStringLiteral("正在查询") + s.service_name +
                              QStringLiteral("状态..."));
    start_guard_cycle();
}

void start_guard_cycle() {
    app_state& s = state();
    if (s.busy) return;
    s.busy = true;
    set_guard_controls_enabled(false);
    // The earlier cycle's thread has ended or runs on unawaited; its handle is released here.
    if (s.worker_thread.joinable()) s.worker_thread.detach();
    ++workers_running;
    s.worker_thread = std::thread([] {
        guard_worker();
        --workers_running;
    });
}

void guard_worker() {
    app_state& s = state();
    const service_option* row = service_by_choice(s.service_choice);
    if (row == nullptr) {
        // Nothing to guard: unlock and fall back to idle instead of leaving the window locked.
        s.next_check = 0;
        on_window_thread([] { controls().标签6->setText(QStringLiteral("待运行")); });
        finish_guard_cycle();
        return;
    }

    connection_details details;
    const bool window_open = on_window_thread([&details] {
        Ui::main_window& c = controls();
        details.host = c.编辑框1->text().toStdString();
        details.port = whole_number_from_text(c.编辑框2->text());
        details.user = c.编辑框3->text().toStdString();
        details.password = c.编辑框4->text().toStdString();
    });
    if (!window_open) {
        s.busy = false;
        return;
    }

    const std::int32_t session = ssh_api().open(details.host.c_str(), details.port,
                                                details.user.c_str(), details.password.c_str());
    s.session = session;
    if (session <= 0) {
        reschedule_and_unlock(cycle_end::connection_failed);
        return;
    }

    const date_time poll_start = platform().now();
    int attempts = 0;
    std::string answer;
    while (answer.empty() && attempts < poll_attempts) {
        const std::int64_t elapsed = platform().now() - poll_start;
        if (elapsed > poll_budget_seconds) {
            ssh_api().close(session, nullptr);
            reschedule_and_unlock(cycle_end::poll_timed_out);
            return;
        }
        answer = run_remote_command(session, row->check_command);
        platform().pause(1000);
        ++attempts;
    }
    if (answer.empty()) {
        ssh_api().close(session, nullptr);
        reschedule_and_unlock(cycle_end::no_answer);
        return;
    }

    // Restart whatever the count says: a running service is restarted as a matter of routine.
    platform().pause(1000);
    run_remote_command(session, row->restart_command);
    platform().pause(1000);
    reschedule_and_unlock(cycle_end::restarted);
    ssh_api().close(session, nullptr);
}

void finish_guard_cycle() {
    state().busy = false;
    on_window_thread([] { set_guard_controls_enabled(true); });
}

bool guard_worker_running() { return workers_running.load() > 0; }

}  // namespace vorn
