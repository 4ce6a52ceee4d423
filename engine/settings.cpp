#include "engine/settings.h"

#include "engine/password_store.h"
#include "engine/settings_file.h"
#include "engine/settings_location.h"
#include "engine/settings_rewrite.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include <SimpleIni.h>

#include <string>
#include <utility>
#include <vector>

namespace vorn {
namespace {

constexpr const char* section = "confi";

struct key_binding {
    const char* key;
    QString settings_fields::*field;
};

// Read and written in this order.
constexpr std::array<key_binding, settings_key_count> bound_keys{{
    {"ip", &settings_fields::ip},
    {"port", &settings_fields::port},
    {"user", &settings_fields::user},
    {"pwd", &settings_fields::password},
    {"time", &settings_fields::interval},
}};
constexpr std::size_t pwd_index = 3;

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

// The INI parser trims blanks around a value and would drop them. A value whose edges would
// change that way is wrapped in one pair of double quotes, and so is a value that already
// starts and ends with one; everything else is stored byte for byte. Reading undoes exactly
// this, so any single-line text comes back as it was typed.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

QByteArray to_stored(const QString& text) {
    QByteArray value = text.toUtf8();
    // A line field holds one line; a break would end the value early and start a bogus key,
    // and the INI writer ends a value at a zero byte. Cut there first, then look at the ends.
    for (const char end : {'\r', '\n', '\0'}) {
        const qsizetype at = value.indexOf(end);
        if (at >= 0) value.truncate(at);
    }
    const bool wrapped = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    const bool edge_blank = !value.isEmpty() && (is_blank(value.front()) || is_blank(value.back()));
    if (wrapped || edge_blank) value = '"' + value + '"';
    return value;
}

QByteArray from_stored(const QByteArray& stored) {
    if (stored.size() >= 2 && stored.front() == '"' && stored.back() == '"') {
        return stored.mid(1, stored.size() - 2);
    }
    return stored;
}

// A field's text from its stored bytes. QString::fromUtf8 drops a leading EF BB BF as a byte
// order mark, but inside a value those bytes are a U+FEFF the operator typed (or pasted) at its
// start, and to_stored wrote them as such; dropping it would change the value on every restart.
// Bytes that are not UTF-8 become U+FFFD, as with fromUtf8.
QString text_from_stored(const QByteArray& bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return utf8.decode(bytes);
}

settings_edits fields_edits(const std::array<QByteArray, settings_key_count>& values) {
    settings_edits edits;
    for (std::size_t i = 0; i < bound_keys.size(); ++i) {
        edits.set(section, bound_keys[i].key, values[i]);
    }
    return edits;
}

// The guard keys, after the five.
constexpr const char* mute_key = "mute_until";
constexpr const char* resume_key = "resume";
constexpr const char* armed_service_key = "armed_service";
constexpr const char* armed_time_key = "armed_time";
constexpr const char* password_for_sudo_key = "password_for_sudo";

// "YYYY-MM-DD HH:MM:SS", as the log writes times, so the operator can read it in the file.
QByteArray stored_time(date_time t) {
    return t == 0 ? QByteArray() : QByteArray::fromStdString(format_date_time(t));
}

date_time time_from_stored(const QByteArray& bytes) {
    const QDateTime read =
        QDateTime::fromString(QString::fromLatin1(bytes), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!read.isValid()) return 0;
    return QDateTime(read.date(), read.time(), Qt::UTC).toSecsSinceEpoch();
}

// A plain positive decimal within range, or 0.
int positive_from_stored(const QByteArray& bytes, int highest) {
    bool ok = false;
    const int value = bytes.toInt(&ok);
    return ok && value >= 1 && value <= highest ? value : 0;
}

guard_choices read_guard_choices(const CSimpleIniA& ini) {
    const auto raw = [&ini](const char* key) {
        return from_stored(QByteArray(ini.GetValue(section, key, "")));
    };
    guard_choices keys;
    keys.mute_until = time_from_stored(raw(mute_key));
    keys.resume = raw(resume_key) == "1";
    keys.armed_service = positive_from_stored(raw(armed_service_key), 5);
    // Whole minutes whose seconds still fit the schedule's arithmetic.
    keys.armed_minutes = positive_from_stored(raw(armed_time_key), 35791394);
    // Only an explicit "1" sends the password to sudo; anything else is the safe default.
    keys.password_for_sudo = raw(password_for_sudo_key) == "1";
    return keys;
}

QString no_keyring_notice() {
    return QStringLiteral(
        "此桌面没有可用的系统密钥环，密码无法在这里安全保存：关闭时不保存新输入的密码，"
        "conf.ini 中原有的明文密码保持原样。");
}

// A keyring that is there but waits for the operator (a dialog to create or unlock the login
// keyring, or to allow access) is no missing keyring: it says what did not happen this time.
QString keyring_asked_notice(const QString& not_done) {
    return QStringLiteral(
               "系统密钥环在请求确认（例如创建或解锁登录密钥环），%1 秒内没有完成：%2，"
               "下次启动时再试。")
        .arg(keyring_timeout_ms / 1000)
        .arg(not_done);
}

void add_sentence(QString& text, const QString& sentence) {
    if (!text.isEmpty()) text += u'\n';
    text += sentence;
}

}  // namespace

QByteArray stored_form(const QString& text) { return to_stored(text); }
QString text_of_stored(const QByteArray& raw) { return text_from_stored(from_stored(raw)); }

QString settings_file_refusal(const QString& path) {
    if (const QString name = settings_name_refusal(path); !name.isEmpty()) return name;
    const settings_file_bytes read = read_settings_bytes(path, largest_settings_file);
    switch (read.status) {
        case settings_file_bytes::state::read:
            return QString();
        case settings_file_bytes::state::unreadable:
            return QStringLiteral("无法读取设置文件 %1：%2").arg(native(path), read.why);
        case settings_file_bytes::state::refused_link:
            return read.why;
        case settings_file_bytes::state::too_large:
            return QStringLiteral("设置文件 %1 过大（%2 字节）").arg(native(path)).arg(read.size);
        case settings_file_bytes::state::missing:
            break;
    }
    // Missing: made at the first save, together with any missing directories, so the nearest
    // directory that exists must take new entries.
    QFileInfo at(QFileInfo(path).absolutePath());
    while (!at.exists() && !at.isRoot()) at = QFileInfo(at.absolutePath());
    if (!at.isDir())
        return QStringLiteral("%1 不是目录，无法在其中新建设置文件").arg(native(at.filePath()));
    if (!at.isWritable()) {
        return QStringLiteral("无法在 %1 中新建设置文件：没有写入权限").arg(native(at.filePath()));
    }
    return QString();
}

loaded_settings load_settings_file(const QString& conf_path) {
    loaded_settings loaded;
    if (conf_path.isEmpty()) {
        loaded.rewrite_refusal = no_settings_place_reason();
        loaded.notice = loaded.rewrite_refusal + u'。';
        return loaded;
    }
    {
        const settings_text content = read_settings_text(conf_path);
        loaded.rewrite_refusal = settings_kept_reason(conf_path, content);
        loaded.refused_link = content.status == settings_text::state::refused_link;
        if (!loaded.rewrite_refusal.isEmpty())
            loaded.notice = QStringLiteral("设置未载入：") + loaded.rewrite_refusal + u'。';
        CSimpleIniA ini;
        parse_settings_text(content, ini);
        for (std::size_t i = 0; i < bound_keys.size(); ++i) {
            const char* value = ini.GetValue(section, bound_keys[i].key, nullptr);
            if (value == nullptr) continue;
            stored_value& stored = loaded.stored[i];
            stored.present = true;
            stored.raw = QByteArray(value);
            const QByteArray bytes = from_stored(stored.raw);
            if (bytes.size() > longest_shown_value) {
                stored.oversized = true;
                add_sentence(loaded.notice,
                             QStringLiteral("设置 %1 的值过长（%2 字节），未载入，文件中保持原样。")
                                 .arg(QString::fromLatin1(bound_keys[i].key))
                                 .arg(bytes.size()));
                continue;
            }
            loaded.fields.*bound_keys[i].field = text_from_stored(bytes);
        }
        loaded.choices = read_guard_choices(ini);
        if (const char* file = ini.GetValue(section, "password_file", nullptr); file != nullptr) {
            loaded.password_file = text_from_stored(from_stored(QByteArray(file)));
        }
        if (const char* where = ini.GetValue(section, "metrics", nullptr); where != nullptr) {
            loaded.metrics = text_from_stored(from_stored(QByteArray(where)));
        }
    }
    const stored_value& pwd = loaded.stored[pwd_index];
    loaded.clear_password = !from_stored(pwd.raw).isEmpty();
    return loaded;
}

void load_stored_password(const QString& conf_path, loaded_settings& loaded) {
    if (conf_path.isEmpty()) return;
    // A clear password from an earlier version is what the operator last saved, so it wins;
    // otherwise the keyring holds it. The keyring is asked either way, to know whether it can.
    const keyring_read read = read_keyring_password(conf_path);
    loaded.keyring_answers = keyring_answered(read.outcome);
    if (!loaded.clear_password && read.outcome == keyring_outcome::done) {
        loaded.fields.password = read.password;
    }
    if (read.outcome == keyring_outcome::asking) {
        add_sentence(loaded.notice, keyring_asked_notice(QStringLiteral("这次没有读取密码")));
    } else if (!loaded.keyring_answers) {
        add_sentence(loaded.notice, no_keyring_notice());
    }
}

save_outcome save_settings(const QString& conf_path, const loaded_settings& loaded,
                           const settings_fields& now) {
    save_outcome outcome;
    std::array<QByteArray, settings_key_count> values;
    bool changed = false;
    for (std::size_t i = 0; i < bound_keys.size(); ++i) {
        const QString& typed = now.*bound_keys[i].field;
        if (typed == loaded.fields.*bound_keys[i].field) {
            values[i] = loaded.stored[i].raw;  // untouched: the bytes it was read as
        } else {
            values[i] = to_stored(typed);
            // The password itself never goes into the file, only its removal.
            changed = changed || i != pwd_index || typed.isEmpty();
        }
    }
    const bool password_edited = now.password != loaded.fields.password;
    // A password is never written in clear. One already in clear stays until the keyring holds
    // the password, so a keyring that does not answer loses nothing; clearing the field removes
    // it at once.
    if (password_edited && !now.password.isEmpty())
        values[pwd_index] = loaded.stored[pwd_index].raw;

    // conf.ini first, so a keyring that hangs never costs the other settings.
    const QString problem =
        rewrite_settings(conf_path, loaded.rewrite_refusal, fields_edits(values));
    const bool file_written = problem.isEmpty();
    // A file left as it was found loses nothing when nothing in it was changed.
    const bool left_as_found =
        !loaded.rewrite_refusal.isEmpty() && !changed && !loaded.refused_link;
    if (!file_written && !left_as_found) {
        outcome.problem = QStringLiteral("设置未能保存：") + problem + u'。';
    }

    std::optional<QString> to_keyring;
    if (password_edited) {
        to_keyring = now.password;
    } else if (loaded.clear_password && !loaded.stored[pwd_index].oversized) {
        to_keyring = loaded.fields.password;  // moves an earlier version's clear password
    }
    if (!to_keyring || conf_path.isEmpty()) return outcome;

    const keyring_outcome stored = write_keyring_password(conf_path, *to_keyring);
    const bool confirmed =
        keyring_answered(stored) && (stored == keyring_outcome::done || to_keyring->isEmpty());
    if (confirmed) {
        if (file_written && !from_stored(values[pwd_index]).isEmpty()) {
            values[pwd_index].clear();
            if (const QString again =
                    rewrite_settings(conf_path, loaded.rewrite_refusal, fields_edits(values));
                !again.isEmpty()) {
                outcome.problem = QStringLiteral("明文密码未能从设置文件中清除：") + again + u'。';
            }
        }
    } else if (stored == keyring_outcome::asking) {
        // Whatever start said: this password, or its removal, is what did not happen.
        outcome.notice =
            keyring_asked_notice(to_keyring->isEmpty() ? QStringLiteral("密码没有从密钥环中删除")
                                                       : QStringLiteral("密码没有保存"));
    } else if (loaded.keyring_answers) {
        // Told once: a keyring that did not answer at start was announced then.
        outcome.notice = to_keyring->isEmpty() ? QStringLiteral("未能从系统密钥环中删除密码。")
                                               : no_keyring_notice();
    }
    return outcome;
}

QString save_guard_choices(const QString& conf_path, const loaded_settings& loaded,
                           const guard_choices& before, const guard_choices& now) {
    settings_edits changed;
    if (now.mute_until != before.mute_until)
        changed.set(section, mute_key, stored_time(now.mute_until));
    if (now.resume != before.resume) changed.set(section, resume_key, now.resume ? "1" : "0");
    if (now.armed_service != before.armed_service) {
        changed.set(section, armed_service_key,
                    now.armed_service == 0 ? QByteArray() : QByteArray::number(now.armed_service));
    }
    if (now.armed_minutes != before.armed_minutes) {
        changed.set(section, armed_time_key,
                    now.armed_minutes == 0 ? QByteArray() : QByteArray::number(now.armed_minutes));
    }
    if (now.password_for_sudo != before.password_for_sudo) {
        changed.set(section, password_for_sudo_key, now.password_for_sudo ? "1" : "0");
    }
    return rewrite_settings(conf_path, loaded.rewrite_refusal, changed);
}

}  // namespace vorn
