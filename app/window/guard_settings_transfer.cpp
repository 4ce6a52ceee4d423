/*
 * Moves every guard's setup out to one file and back in. guards_to_export gathers conf.ini, each
 * validly named .ini beside it and each open window's file, merged by file and by name.
 * export_guards_to turns them into guard_setup values and writes them through QSaveFile.
 * import_guards_from reads and checks the whole file first, then sorts each guard into refused,
 * created, unchanged or updated, asks before any existing guard changes, and writes. Updated
 * guards go through guard_windows::rewrite_closed, and new guards get their keyring password asked
 * for and are then opened. Both return the text the operator is shown.
 */
#include "app/window/guard_settings_transfer.h"

#include "app/desktop/platform.h"
#include "app/window/guard_windows.h"
#include "app/window/main_window.h"
#include "engine/alert_settings.h"
#include "engine/guard_transfer.h"
#include "engine/password_store.h"
#include "engine/settings.h"
#include "engine/settings_location.h"
#include "engine/settings_rewrite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <map>
#include <optional>

namespace vorn {
namespace {

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

// What the confirmation lists of one guard: its changes, the longest lists cut short so the box
// still fits on a screen.
QString change_block(const QString& name, const QStringList& changes) {
    // With 15 changes, the first 12 are listed and then one line saying 3 more.
    constexpr int most_lines = 12;
    QStringList lines{name + QStringLiteral("：")};
    for (int i = 0; i < changes.size() && i < most_lines; ++i)
        lines << QStringLiteral("    ") + changes[i];
    if (changes.size() > most_lines)
        lines << QStringLiteral("    ……另有 %1 处更改").arg(changes.size() - most_lines);
    return lines.join(u'\n');
}

// "用户 ops@10.0.0.5", to tell the operator whose password is asked for.
QString login_of(const guard_setup& s) {
    // If "ip" or "user" appears more than once, the last one wins. Without an ip the user is not
    // shown at all; without a user only the ip is shown.
    QString ip, user;
    for (const auto& [key, value] : s.guard_keys) {
        if (key == "ip") ip = text_of_stored(value);
        if (key == "user") user = text_of_stored(value);
    }
    if (ip.isEmpty()) return QStringLiteral("未填写服务器");
    return user.isEmpty() ? ip : user + u'@' + ip;
}

}  // namespace

QList<exported_guard_file> guards_to_export(const guard_windows& windows, QStringList* notes) {
    // std::map keeps its keys sorted, so the result comes out in name order whatever order files
    // were added in.
    std::map<QString, exported_guard_file> by_name;  // the file's order: by name
    const auto add = [&](const QString& file, main_window* window) {
        const QString name = QFileInfo(file).completeBaseName();
        for (auto& [n, e] : by_name) {
            // A file already listed is matched by same_settings_file, not by its name, and only
            // picks up the window. So conf.ini open in a window is listed once, with that window.
            if (!same_settings_file(e.file, file)) continue;
            if (window != nullptr) e.window = window;
            return;
        }
        // Invalid and clashing names become notes rather than silent drops. This matters for
        // conf.ini and for open windows on files elsewhere; directory files with invalid names are
        // filtered out before add is called.
        if (!valid_guard_name(name)) {
            *notes
                << QStringLiteral("设置文件 %1 的名字不能作为守护名称，没有导出").arg(native(file));
        } else if (by_name.count(name) != 0) {
            *notes << QStringLiteral("设置文件 %1 与 %2 同名，没有导出")
                          .arg(native(file), native(by_name[name].file));
        } else {
            by_name[name] = {name, file, window};
        }
    };
    // conf.ini is added first, then the directory listing in name order. The listing contains
    // conf.ini again, which add merges.
    if (const QString conf = settings_path(); !conf.isEmpty()) {
        const QFileInfo conf_info(conf);
        if (conf_info.isFile()) add(conf_info.absoluteFilePath(), nullptr);
        for (const QFileInfo& f : conf_info.absoluteDir().entryInfoList({QStringLiteral("*.ini")},
                                                                        QDir::Files, QDir::Name)) {
            if (valid_guard_name(f.completeBaseName())) add(f.absoluteFilePath(), nullptr);
        }
    }
    // Open windows come last, so each one attaches to a file already found or adds its own file
    // under that file's base name.
    for (main_window* w : windows.windows()) add(w->guard().snapshot().settings_file, w);
    QList<exported_guard_file> out;
    for (const auto& [name, e] : by_name) out << e;
    return out;
}

QString export_guards_to(const guard_windows& windows, const QString& path) {
    QStringList notes;
    std::vector<guard_setup> setups;
    for (const exported_guard_file& g : guards_to_export(windows, &notes)) {
        std::optional<settings_fields> typed;
        // An open window's fields are handed to setup_of together with its file; a closed guard
        // passes none.
        if (g.window != nullptr) typed = g.window->guard().snapshot().fields;
        setups.push_back(setup_of(g.file, g.name, typed, &notes));
    }
    // Nothing at all is written when there is no guard, so an existing file at the path stays as
    // it was.
    if (setups.empty()) return QStringLiteral("没有可导出的守护：还没有保存过任何守护的设置。");
    const QByteArray text = export_text(setups);
    QSaveFile out(path);
    // QSaveFile only replaces the target at commit, so a failed or short write leaves any earlier
    // file at the path intact.
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit()) {
        return QStringLiteral("无法写入 %1：%2。请换一个位置再导出。")
            .arg(native(path), out.errorString());
    }
    QString said =
        QStringLiteral("已把 %1 个守护的设置导出到 %2。文件中没有密码和密钥，可以放入版本管理。")
            .arg(setups.size())
            .arg(native(path));
    if (!notes.isEmpty()) said += QStringLiteral("\n\n请注意：\n") + notes.join(u'\n');
    return said;
}

QString import_guards_from(guard_windows& windows, const QString& path, QWidget* parent) {
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        return QStringLiteral("无法读取 %1：%2。没有导入任何守护。")
            .arg(native(path), in.errorString());
    }
    // One byte past 4 MiB is read, so a longer file reaches read_export_text longer than the limit
    // rather than cut off exactly at it.
    const export_read read = read_export_text(in.read(4 * 1024 * 1024 + 1));
    // A refusal covers the whole file: this returns before any guard file or keyring entry is
    // touched.
    if (!read.refusal.isEmpty()) {
        return QStringLiteral("没有导入 %1：%2。没有新建或更改任何守护；请改正文件后再导入。")
            .arg(native(path), read.refusal);
    }
    const QString conf = settings_path();
    if (conf.isEmpty()) return no_settings_place_reason() + QStringLiteral("，无法导入守护。");

    struct planned {
        guard_setup setup;
        QString file;
        QStringList changes;  // of a guard that is there; empty for a new one
        guard_setup before;
    };
    std::vector<planned> created, updated;
    QStringList unchanged, refused;
    // new_guard_file gives nothing for an invalid name, so that case is reported with the naming
    // rule. A guard whose file is absent is created; otherwise its current setup, using the fields
    // of the last open window on that file, is compared with the imported one.
    for (const guard_setup& s : read.guards) {
        const std::optional<QString> file = new_guard_file(conf, s.name);
        const QString why = file ? settings_file_refusal(*file) : guard_name_rule();
        if (!why.isEmpty()) {
            refused << QStringLiteral("%1：%2").arg(s.name, why);
            continue;
        }
        if (!QFileInfo::exists(*file)) {
            created.push_back({s, *file, {}, {}});
            continue;
        }
        std::optional<settings_fields> typed;
        for (main_window* w : windows.windows()) {
            if (same_settings_file(w->guard().snapshot().settings_file, *file))
                typed = w->guard().snapshot().fields;
        }
        guard_setup before = setup_of(*file, s.name, typed, nullptr);
        QStringList changes = setup_changes(before, s);
        if (changes.isEmpty()) {
            unchanged << s.name;
        } else {
            updated.push_back({s, *file, std::move(changes), std::move(before)});
        }
    }

    // Only changes to existing guards are confirmed; an import that only creates guards proceeds
    // without asking.
    if (!updated.empty()) {
        QStringList blocks;
        for (const planned& p : updated) blocks << change_block(p.setup.name, p.changes);
        QString question = QStringLiteral("导入会更改以下已有守护的设置：\n\n") +
                           blocks.join(QStringLiteral("\n\n"));
        if (!created.empty()) {
            QStringList names;
            for (const planned& p : created) names << p.setup.name;
            question += QStringLiteral("\n\n并新建守护：") + names.join(QStringLiteral("、"));
        }
        question += QStringLiteral(
            "\n\n打开着的守护会先关闭并保存，再按新设置重新打开。按 确定 导入，按 取消 "
            "则不新建也不更改任何守护。");
        // Cancelling here comes before any write, so new guards are not made either.
        if (!platform().confirm(parent, question)) {
            return QStringLiteral("已取消导入：没有新建或更改任何守护。");
        }
    }

    // Refused guards lead the notes. Creations are written first, each failure becoming a note
    // without stopping the others.
    QStringList done_created, done_updated, notes = refused;
    for (const planned& p : created) {
        if (const QString why = write_setup(p.file, p.setup); !why.isEmpty()) {
            notes << QStringLiteral("%1 没有新建：%2").arg(p.setup.name, why);
            continue;
        }
        done_created << p.setup.name;
    }
    for (const planned& p : updated) {
        // An open guard is closed, written and reopened by rewrite_closed. If the window refuses
        // to close, nothing is written and its reason comes back.
        const QString why =
            windows.rewrite_closed(p.file, [&p] { return write_setup(p.file, p.setup); });
        if (!why.isEmpty()) {
            notes << QStringLiteral("%1 没有更改：%2").arg(p.setup.name, why);
            continue;
        }
        done_updated << p.setup.name;
        // A channel that is gone takes its secrets out of the keyring with it.
        for (const channel& old : p.before.channels) {
            const bool kept = std::any_of(p.setup.channels.begin(), p.setup.channels.end(),
                                          [&old](const channel& c) { return c.id == old.id; });
            if (!kept) write_keyring_text(p.file, alert_keyring_suffix(old.id), QString());
        }
    }

    // The new guards' secrets: a password the keyring already holds for that file is used,
    // any other is asked for; a channel's address and keys are only ever typed in its dialog.
    for (const planned& p : created) {
        // Guards whose file could not be written get no password question and are not opened.
        if (!done_created.contains(p.setup.name)) continue;
        const keyring_read held = read_keyring_password(p.file);
        // Only a missing entry prompts a question. An empty or skipped answer stores nothing, and
        // any other outcome that keyring_answered rejects becomes a note instead.
        if (held.outcome == keyring_outcome::no_entry) {
            const std::optional<QString> typed = platform().ask_password(
                parent,
                QStringLiteral("守护 %1（%2）的登录密码：\n它只保存在系统密钥环中。用密钥登录时"
                               "留空；也可以跳过，稍后在守护的窗口中填写。")
                    .arg(p.setup.name, login_of(p.setup)));
            if (typed && !typed->isEmpty() &&
                write_keyring_password(p.file, *typed) != keyring_outcome::done) {
                notes << QStringLiteral("%1 的密码没能存入系统密钥环，请在它的窗口中填写")
                             .arg(p.setup.name);
            }
        } else if (!keyring_answered(held.outcome)) {
            notes << QStringLiteral("系统密钥环没有应答：%1 的密码请在它的窗口中填写")
                         .arg(p.setup.name);
        }
        // A channel counts as ready only when its keyring read comes back done. Its note names it
        // by id when it has no name.
        for (const channel& c : p.setup.channels) {
            if (read_keyring_text(p.file, alert_keyring_suffix(c.id)).outcome !=
                keyring_outcome::done) {
                notes << QStringLiteral(
                             "%1 的告警通道「%2」还没有地址和密钥：请在它的「告警通道…」中填写，"
                             "填写前它不发送")
                             .arg(p.setup.name,
                                  QString::fromStdString(c.name.empty() ? c.id : c.name));
            }
        }
        // Opened only after its password is settled, so the window starts with whatever the
        // keyring now holds.
        windows.open_or_raise(p.file);
    }

    QStringList said;
    if (!done_created.isEmpty())
        said << QStringLiteral("新建 ") + done_created.join(QStringLiteral("、"));
    if (!done_updated.isEmpty())
        said << QStringLiteral("更改 ") + done_updated.join(QStringLiteral("、"));
    if (!unchanged.isEmpty())
        said << QStringLiteral("没有变化 ") + unchanged.join(QStringLiteral("、"));
    // Created, changed and unchanged guards are joined with "；"; when all are empty, the sentence
    // says nothing was imported.
    QString text = QStringLiteral("已从 %1 导入守护设置：%2。")
                       .arg(native(path), said.isEmpty() ? QStringLiteral("没有导入任何守护")
                                                         : said.join(QStringLiteral("；")));
    if (!notes.isEmpty()) text += QStringLiteral("\n\n请注意：\n") + notes.join(u'\n');
    return text;
}

namespace {

const QString settings_files = QStringLiteral("守护设置 (*.ini *.txt);;所有文件 (*)");

}  // namespace

void export_guard_settings(const guard_windows& windows, QWidget* parent) {
    // Not beside conf.ini, where an .ini file would be taken for a guard's.
    const QString suggested = QDir::homePath() + QStringLiteral("/vorn-guards.ini");
    const QString path = platform().choose_file(parent, QStringLiteral("导出守护设置"), true,
                                                suggested, settings_files);
    // An empty path means no file was chosen: nothing is written and no box is shown.
    if (path.isEmpty()) return;
    platform().message_box(parent, export_guards_to(windows, path));
}

void import_guard_settings(guard_windows& windows, QWidget* parent) {
    const QString path = platform().choose_file(parent, QStringLiteral("导入守护设置"), false,
                                                QDir::homePath(), settings_files);
    if (path.isEmpty()) return;
    platform().message_box(parent, import_guards_from(windows, path, parent));
}

}  // namespace vorn
