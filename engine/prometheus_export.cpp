/*
 * Builds and writes the three files Prometheus needs to watch the guards. The config scrapes the
 * guards' metrics endpoint and probes their HTTP checks through blackbox_exporter; the rules file
 * holds the alert rules; the targets file is a file_sd JSON list of probes. probe_targets_of turns
 * guard settings files into probe targets and scrape_target_of picks the address to scrape.
 * prometheus_files_for turns both into text, and write_prometheus_files puts the three texts into
 * one directory. The config names the other two files by the same constants the writer uses, so
 * all three must sit in the same directory.
 */
#include "engine/prometheus_export.h"

#include "engine/guard_registry.h"
#include "engine/settings.h"
#include "engine/watch_settings.h"
#include "guard/service_catalogue.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUrl>

namespace vorn {
namespace {

// A YAML double-quoted scalar.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // A double quote or backslash gets a backslash before it, so the text a"b comes out as
        // "a\"b" with its outer quotes.
        if (c == '"' || c == '\\') out += '\\';
        // Line breaks and tabs become a space rather than an escape, so the scalar always stays on
        // one line.
        if (c == '\n' || c == '\r' || c == '\t') {
            out += ' ';
            continue;
        }
        out += c;
    }
    return out + '"';
}

}  // namespace

std::string scrape_target_of(const metrics_address& where, const std::string& host_name) {
    if (where.host == "0.0.0.0" || where.host == "::") {
        return host_name + ':' + std::to_string(where.port);
    }
    return where.text();
}

prometheus_files prometheus_files_for(const std::string& scrape_target,
                                      const std::vector<probe_target>& probes) {
    prometheus_files files;
    files.config = std::string() +
                   "# Prometheus for vorn-guard, written by `vorn-guard --export-prometheus`.\n"
                   "# Start it in this directory: prometheus --config.file=prometheus.yml\n"
                   "global:\n"
                   "  scrape_interval: 30s\n"
                   "  evaluation_interval: 30s\n"
                   "rule_files:\n"
                   "  - " +
                   prometheus_rules_name +
                   "\n"
                   "scrape_configs:\n"
                   "  - job_name: vorn-guard\n"
                   "    static_configs:\n"
                   "      - targets: [" +
                   quoted(scrape_target) +
                   "]\n"
                   "  # The guards' checks from this machine, probed by blackbox_exporter (its\n"
                   "  # default address below; its http_2xx module).\n"
                   "  - job_name: vorn-guard-blackbox\n"
                   "    metrics_path: /probe\n"
                   "    params:\n"
                   "      module: [http_2xx]\n"
                   "    file_sd_configs:\n"
                   "      - files: [" +
                   quoted(prometheus_targets_name) +
                   "]\n"
                   "    relabel_configs:\n"
                   "      - source_labels: [__address__]\n"
                   "        target_label: __param_target\n"
                   "      - source_labels: [__param_target]\n"
                   "        target_label: instance\n"
                   "      - target_label: __address__\n"
                   "        replacement: \"127.0.0.1:9115\"\n";

    // The down alert fires at this many failed cycles in a row; with down_after_cycles at 3 the
    // expression reads >= 3.
    const std::string n = std::to_string(down_after_cycles);
    // The scrape-missing alert also uses absent(), because with no scrape at all there is no up
    // series to equal 0. It waits 5m before firing.
    files.rules = std::string() +
                  "# Alert rules on vorn-guard's figures, written by "
                  "`vorn-guard --export-prometheus`.\n"
                  "groups:\n"
                  "  - name: vorn-guard\n"
                  "    rules:\n"
                  "      - alert: VornGuardServiceDown\n"
                  "        expr: vorn_guard_consecutive_failed_cycles >= " +
                  n +
                  "\n"
                  "        labels:\n"
                  "          severity: critical\n"
                  "        annotations:\n"
                  "          summary: \"守护 {{ $labels.guard }}：{{ $labels.service }} 已连续 "
                  "{{ $value }} 次检查失败\"\n"
                  "          description: \"服务器 {{ $labels.server }} 上的服务仍未恢复，"
                  "请登录服务器查看服务日志；vorn-guard --status 列出每个守护的最近结果。\"\n"
                  "      - alert: VornGuardRestartsStopped\n"
                  "        expr: vorn_guard_restarts_stopped == 1\n"
                  "        labels:\n"
                  "          severity: critical\n"
                  "        annotations:\n"
                  "          summary: \"守护 {{ $labels.guard }}：重启次数已用完，不再自动重启 "
                  "{{ $labels.service }}\"\n"
                  "          description: \"服务器 {{ $labels.server }} 需要人工处理；处理后在"
                  "守护窗口中点击立即检查，自动重启即恢复。\"\n"
                  "      - alert: VornGuardPaused\n"
                  "        expr: vorn_guard_paused == 1\n"
                  "        labels:\n"
                  "          severity: warning\n"
                  "        annotations:\n"
                  "          summary: \"守护 {{ $labels.guard }}：登录多次被拒绝，守护已暂停\"\n"
                  "          description: \"请核对 {{ $labels.server }} 的用户名和密码（或密钥），"
                  "然后重新开始守护。\"\n"
                  "      - alert: VornGuardScrapeMissing\n"
                  "        expr: up{job=\"vorn-guard\"} == 0 or absent(up{job=\"vorn-guard\"})\n"
                  "        for: 5m\n"
                  "        labels:\n"
                  "          severity: critical\n"
                  "        annotations:\n"
                  "          summary: \"无法从 vorn-guard 取得指标\"\n"
                  "          description: \"vorn-guard 未运行，或未开启指标（--metrics 或 "
                  "[confi] 中的 metrics）；请执行 systemctl --user status vorn-guard 查看。\"\n";

    // Each probe is its own file_sd group with one target and its guard, server, service and check
    // labels. No probes gives an empty JSON array.
    QJsonArray groups;
    for (const probe_target& p : probes) {
        QJsonObject labels{{"guard", QString::fromStdString(p.labels.guard)},
                           {"server", QString::fromStdString(p.labels.server)},
                           {"service", QString::fromStdString(p.labels.service)},
                           {"check", QString::fromStdString(p.check)}};
        groups.append(QJsonObject{{"targets", QJsonArray{QString::fromStdString(p.url)}},
                                  {"labels", labels}});
    }
    files.targets = QJsonDocument(groups).toJson(QJsonDocument::Indented).toStdString();
    return files;
}

// Each settings file is read twice: once for its watch settings and checks, and once for the
// server address and the armed service. All checks of that file share the same labels.
std::vector<probe_target> probe_targets_of(const QStringList& settings_files) {
    std::vector<probe_target> probes;
    for (const QString& file : settings_files) {
        const watch_settings_read read = load_watch_settings(file);
        const loaded_settings loaded = load_settings_file(file);
        guard_labels labels;
        labels.guard = guard_name_of(file).toStdString();
        labels.server = loaded.fields.ip.isEmpty()
                            ? std::string("-")
                            : (loaded.fields.ip + u':' + loaded.fields.port).toStdString();
        const service_option* chosen = service_by_choice(loaded.choices.armed_service);
        // The watched unit comes first, then the display name of the armed catalogue row; a null
        // row falls through to "-".
        labels.service = !read.watch.unit.empty() ? read.watch.unit
                         : chosen != nullptr      ? std::string(chosen->display_name)
                                                  : std::string("-");
        for (const check& c : read.watch.checks) {
            // Checks that runs_here rejects add nothing, so a guard with none of its checks here
            // contributes no probe.
            if (!runs_here(c)) continue;
            QUrl url(QString::fromStdString(c.url));
            // A password in the address is a secret: the target goes without it.
            url.setUserInfo(QString());
            // FullyEncoded keeps reserved characters percent-encoded, so the target stays one URL
            // string in the JSON.
            probes.push_back({url.toString(QUrl::FullyEncoded).toStdString(), labels, c.name});
        }
    }
    return probes;
}

QString write_prometheus_files(const QString& dir, const prometheus_files& files) {
    // mkpath also succeeds when the directory already exists, so only a failure to create it stops
    // the write.
    if (!QDir().mkpath(dir)) return QStringLiteral("无法创建目录 %1").arg(dir);
    // The config, which names the other two files, is written last; if an earlier file fails, the
    // function returns before the config is touched.
    const std::pair<const char*, const std::string*> each[] = {
        {prometheus_rules_name, &files.rules},
        {prometheus_targets_name, &files.targets},
        {prometheus_config_name, &files.config}};
    for (const auto& [name, text] : each) {
        // QSaveFile writes to a temporary file and replaces the target only at commit. A failed
        // open, short write or failed commit therefore leaves that file as it was, while files
        // already committed stay written.
        QSaveFile out(QDir(dir).filePath(QString::fromLatin1(name)));
        if (!out.open(QIODevice::WriteOnly) ||
            out.write(text->data(), static_cast<qint64>(text->size())) !=
                static_cast<qint64>(text->size()) ||
            !out.commit()) {
            return QStringLiteral("无法写入 %1：%2").arg(out.fileName(), out.errorString());
        }
    }
    // An empty string means all three files were committed.
    return {};
}

}  // namespace vorn
