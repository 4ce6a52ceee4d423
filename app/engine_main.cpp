// vorn-guard-engine: the guards without a desktop. `vorn-guard --headless` and `vorn-guard
// --status` run this program in their place, so a process that guards with nobody logged in
// never loads a widget or GUI library.

#include "app/process/command_line.h"
#include "app/process/guard_link.h"
#include "app/process/instance_handover.h"
#include "app/process/process_privacy.h"
#include "app/process/shutdown_signals.h"
#include "engine/background_task.h"
#include "engine/guard_registry.h"
#include "engine/guard_status.h"
#include "engine/guard_seams.h"
#include "engine/history_recorder.h"
#include "engine/metrics_feed.h"
#include "engine/prometheus_export.h"
#include "engine/restart_settings.h"
#include "engine/settings.h"
#include "engine/settings_location.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSysInfo>

#include <systemd/sd-daemon.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace {

void say(const QString& text) {
    std::fputs(("vorn-guard: " + text + u'\n').toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

int print_status() {
    QString why;
    const QString place = vorn::handover_directory(&why, false);
    const std::optional<QByteArray> rows = place.isEmpty() ? std::nullopt : vorn::ask_status(place);
    if (!rows) {
        std::fputs(
            "vorn-guard: 没有正在运行的 vorn-guard 回答（桌面程序或后台服务都未运行）；"
            "请启动 vorn-guard，或执行 systemctl --user start vorn-guard\n",
            stderr);
        return vorn::status_nobody_answers;
    }
    const QList<vorn::guard_status_row> table = vorn::decode_status(*rows);
    std::fputs(vorn::status_table(table).c_str(), stdout);
    return vorn::status_exit_code(table);
}

QList<vorn::guard_status_row> rows_of(const vorn::guard_registry& registry) {
    QList<vorn::guard_status_row> rows;
    for (const auto& g : registry.guards()) {
        rows << vorn::status_row_of(vorn::guard_name_of(g->snapshot().settings_file),
                                    g->snapshot());
    }
    return rows;
}

// --export-prometheus DIR: the scrape of the endpoint this user's guards are served on (as
// --metrics or the default file names it), the alert rules and the checks from here.
int export_prometheus(const QString& dir, const std::optional<std::string>& given_address) {
    const QString default_file = vorn::settings_path();
    std::string why;
    std::optional<vorn::metrics_address> where =
        vorn::chosen_metrics_address(given_address, default_file, &why);
    if (!where) {
        if (!why.empty()) {
            say(QString::fromStdString(why));
            return 1;
        }
        where = vorn::metrics_address{"127.0.0.1", vorn::default_metrics_port, true};
        say(QStringLiteral(
                "指标尚未开启：按 %1 写入抓取配置；请用 --metrics 启动，或在 conf.ini 的 "
                "[confi] 中写 metrics=%1，Prometheus 才能取到数据")
                .arg(QString::fromStdString(where->text())));
    }
    const QStringList files =
        default_file.isEmpty() ? QStringList() : vorn::known_guard_files(default_file);
    const vorn::prometheus_files out = vorn::prometheus_files_for(
        vorn::scrape_target_of(*where, QSysInfo::machineHostName().toStdString()),
        vorn::probe_targets_of(files));
    if (const QString problem = vorn::write_prometheus_files(dir, out); !problem.isEmpty()) {
        say(problem);
        return 1;
    }
    std::printf("vorn-guard: wrote %s, %s and %s into %s\n", vorn::prometheus_config_name,
                vorn::prometheus_rules_name, vorn::prometheus_targets_name,
                QDir(dir).absolutePath().toLocal8Bit().constData());
    return 0;
}

int run_headless(const QString& given_file, const std::optional<std::string>& metrics_given) {
    const QString default_file = vorn::settings_path();
    if (default_file.isEmpty()) {
        say("no place for settings: neither XDG_CONFIG_HOME nor HOME gives a directory");
        return 1;
    }
    QString why;
    const QString place = vorn::handover_directory(&why);
    if (place.isEmpty()) {
        // Without the socket a desktop start could not tell that the guards run here, and would
        // run them a second time.
        say("no private place for the local socket: " + why);
        return 1;
    }
    vorn::handover_claim claim = vorn::listen_only(place);
    if (claim.what != vorn::handover_claim::outcome::listening) {
        say(claim.why);
        return 1;
    }

    vorn::guard_registry registry(default_file, [](const QString& line) { say(line); });
    // Figures for Prometheus only where the operator asked for them: otherwise no web server
    // exists in this process at all.
    std::optional<vorn::metrics_service> metrics;
    std::string metrics_problem;
    if (const std::optional<vorn::metrics_address> where =
            vorn::chosen_metrics_address(metrics_given, default_file, &metrics_problem)) {
        metrics = vorn::start_metrics(*where, &metrics_problem);
        if (metrics) {
            QObject::connect(
                &registry, &vorn::guard_registry::guard_added, metrics->feed.get(),
                [feed = metrics->feed.get()](vorn::guard_object* g) { feed->watch(g); });
            say(QStringLiteral("metrics for Prometheus on http://%1/metrics")
                    .arg(QString::fromStdString(where->text())));
            if (!where->loopback) {
                say(QStringLiteral(
                        "指标在 %1 上对网络开放：能连到此地址的人都能看到守护的名称和服务器")
                        .arg(QString::fromStdString(where->text())));
            }
        }
    }
    if (!metrics_problem.empty()) say(QString::fromStdString(metrics_problem));
    claim.server->set_status_handler(
        [&registry] { return vorn::encode_status(rows_of(registry)); });
    // `vorn-guard --maintenance FILE LENGTH` reaches the guard that runs here, or its file.
    claim.server->set_maintain_handler([&registry](const QString& file, int minutes) {
        if (const QString refusal = vorn::settings_file_refusal(file); !refusal.isEmpty())
            return refusal;
        if (vorn::guard_object* guard = registry.find(file)) return guard->maintain_for(minutes);
        return vorn::keep_one_off_maintenance(file, vorn::local_now(), minutes);
    });
    claim.server->set_engine_handler([&registry](const QString& file) {
        vorn::handover_server::open_answer answer;
        // A plain start names no file: the service's guards are the answer, whatever they are.
        if (!file.isEmpty() && registry.add(file, &answer.why) == nullptr) return answer;
        answer.engine = true;
        answer.why = QStringLiteral(
            "此守护由后台服务（vorn-guard --headless）运行，桌面程序不再重复运行它。"
            "查看状态：vorn-guard --status；改用桌面程序守护：先执行 "
            "systemctl --user stop vorn-guard，再启动 vorn-guard。");
        return answer;
    });

    // A desktop started meanwhile shows these guards in its windows and sends their commands.
    vorn::link_hub views(
        [&registry] {
            QList<const vorn::guard_snapshot*> all;
            for (const auto& g : registry.guards()) all << &g->snapshot();
            return all;
        },
        [&registry](const vorn::guard_command& command) {
            const QString name = vorn::guard_name_of(command.file);
            if (command.what == vorn::guard_command::kind::open) {
                QString why;
                if (registry.add(command.file, &why) == nullptr) say(command.file + ": " + why);
                return;
            }
            if (command.what == vorn::guard_command::kind::reload) {
                // A window saved what the guard watches, its rules or its alerts.
                say(name + ": its settings were changed in a window; reading the files again");
                registry.reload();
                return;
            }
            vorn::guard_object* guard = registry.find(command.file);
            if (guard == nullptr) {
                say(command.file + ": a window's command for a guard that does not run here");
                return;
            }
            if (const QString why = vorn::apply_guard_command(*guard, command); !why.isEmpty())
                say(name + ": a window's command was not carried out: " + why);
        },
        [](const QString& line) { say(line); });
    const auto show_to_views = [&views](vorn::guard_object* guard) {
        QObject::connect(guard, &vorn::guard_object::changed, &views,
                         [&views, guard] { views.broadcast(guard->snapshot()); });
        views.broadcast(guard->snapshot());
    };
    QObject::connect(&registry, &vorn::guard_registry::guard_added, &views, show_to_views);
    claim.server->set_attach_handler([&views](vorn::local_socket* socket, const QByteArray& first) {
        views.attach(socket, first);
    });

    registry.load();
    if (!given_file.isEmpty()) {
        QString refusal;
        if (registry.add(given_file, &refusal) == nullptr) say(given_file + ": " + refusal);
    }
    // The guards' own logs keep why the figures are missing, beside their cycles.
    if (!metrics_problem.empty()) {
        for (const auto& g : registry.guards()) g->log(metrics_problem);
    }

    bool stopping = false;
    vorn::shutdown_signals stop_signals([&](int signal_number) {
        if (signal_number == SIGHUP) {
            if (stopping) return;
            sd_notify(0, "RELOADING=1");
            say("SIGHUP: reading the settings files again");
            registry.reload();
            sd_notify(0, "READY=1");
            return;
        }
        if (std::exchange(stopping, true)) return;
        sd_notify(0, "STOPPING=1");
        claim.server->close();
        QCoreApplication::quit();
    });

    const std::string ready =
        "READY=1\nSTATUS=" + std::to_string(registry.guards().size()) + " guards";
    sd_notify(0, ready.c_str());
    say(QStringLiteral("running %1 guards without a display").arg(registry.guards().size()));
    QCoreApplication::exec();

    // A cycle still running is not waited for: the next start checks again.
    registry.end_all();
    claim.server.reset();
    vorn::flush_history(std::chrono::milliseconds(500));
    if (!vorn::background_tasks_ended(std::chrono::milliseconds(700))) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vorn::keep_memory_private();
    const vorn::command_line_outcome outcome =
        vorn::parse_command_line(vorn::arguments_of(argc, argv));
    if (outcome.what == vorn::command_line_outcome::action::exit) {
        std::fputs(outcome.out.c_str(), stdout);
        std::fputs(outcome.err.c_str(), stderr);
        return outcome.exit_status;
    }
    if (!outcome.headless && !outcome.status && !outcome.export_prometheus) {
        say("this program runs the guards without a display: give --headless, --status or "
            "--export-prometheus (the window is vorn-guard)");
        return 2;
    }
    QCoreApplication app(argc, argv);
    // Installed out of the way (under any prefix), it keeps its settings where the vorn-guard it
    // belongs to does: an installed copy's in the user's config home.
    std::optional<vorn::scoped_program_directory> as_vorn_guard;
    const QString here = vorn::program_directory();
    if (here.endsWith(QStringLiteral("/" VORN_ENGINE_INSTALL_SUBDIR))) {
        as_vorn_guard.emplace(QDir::cleanPath(here + QStringLiteral("/" VORN_ENGINE_TO_BINDIR)));
    }
    if (outcome.status) return print_status();
    if (outcome.export_prometheus) {
        return export_prometheus(
            QFile::decodeName(QByteArray::fromStdString(*outcome.export_prometheus)),
            outcome.metrics);
    }
    QString given;
    if (outcome.config_file) {
        given = QDir::cleanPath(QDir::current().absoluteFilePath(
            QFile::decodeName(QByteArray::fromStdString(*outcome.config_file))));
        if (const QString refusal = vorn::settings_file_refusal(given); !refusal.isEmpty()) {
            say(refusal);
            return 1;
        }
    }
    return run_headless(given, outcome.metrics);
}
