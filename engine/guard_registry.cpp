/*
 * Keeps the set of guards one process runs: it finds their settings files, opens a guard_object
 * for each, and ends them. Files come from three places in turn: the default settings file, every
 * *.ini beside it whose name passes valid_guard_name, and the guards.list file in that directory,
 * one path per line. same_settings_file keeps any file from being taken twice. load opens each
 * file not yet held, echoes each guard's log lines through say with its name in front, and spreads
 * the first checks of guards armed together. add refuses an unusable file, records a new one in
 * guards.list, then opens it.
 */
#include "engine/guard_registry.h"

#include "engine/guard_seams.h"
#include "engine/settings.h"
#include "engine/settings_location.h"
#include "engine/shown_text.h"
#include "guard/start_spread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace vorn {
namespace {

// Far larger than any number of guards: a list beyond it is not ours to follow.
constexpr qint64 largest_list = 1024 * 1024;

// Matches by same_settings_file, not by plain string equality.
bool holds_file(const QStringList& files, const QString& file) {
    return std::any_of(files.begin(), files.end(),
                       [&file](const QString& f) { return same_settings_file(f, file); });
}

}  // namespace

// An empty default gives an empty path, which the callers take as having no list.
QString known_guards_list_path(const QString& default_settings_file) {
    if (default_settings_file.isEmpty()) return QString();
    return QFileInfo(default_settings_file).absolutePath() + QStringLiteral("/guards.list");
}

QStringList read_known_guards(const QString& list_path) {
    QFile in(list_path);
    // A missing, unreadable or oversize list all read as empty; a list over largest_list is never
    // read.
    if (list_path.isEmpty() || !in.open(QIODevice::ReadOnly) || in.size() > largest_list) return {};
    QStringList files;
    // Splits on '\n' only and skips empty lines, so a trailing newline adds no entry.
    for (const QByteArray& line : in.readAll().split('\n')) {
        if (!line.isEmpty()) files << QString::fromUtf8(line);
    }
    return files;
}

QString remember_guard_file(const QString& list_path, const QString& file) {
    if (list_path.isEmpty()) return QStringLiteral("no place for the list of guards");
    // A line break in a name would split it into two entries; a relative one means nothing later.
    if (file.contains(u'\n') || file.contains(u'\r') || !QDir::isAbsolutePath(file)) {
        return QStringLiteral("not kept in ") + list_path + QStringLiteral(": ") +
               shown(file.toStdString());
    }
    // The whole list is read, appended to and written back; a file it already holds is left out
    // without any write.
    QStringList files = read_known_guards(list_path);
    if (holds_file(files, file)) return QString();
    files << QDir::cleanPath(file);
    // QSaveFile replaces the list only on commit, so a failed write leaves the old list as it was.
    QSaveFile out(list_path);
    const QByteArray bytes = files.join(u'\n').toUtf8() + '\n';
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
        return QStringLiteral("cannot write ") + list_path + QStringLiteral(": ") +
               out.errorString();
    }
    return QString();
}

// "/etc/x/web.ini" gives "web"; a name without ".ini" is returned whole.
QString guard_name_of(const QString& settings_file) {
    QString name = QFileInfo(settings_file).fileName();
    if (name.endsWith(QStringLiteral(".ini"))) name.chop(4);
    return name;
}

QStringList known_guard_files(const QString& default_settings_file, QStringList* refused) {
    QStringList files;
    if (default_settings_file.isEmpty()) return files;
    // The default file comes first, and only if it exists; files beside it follow in name order.
    if (QFileInfo::exists(default_settings_file)) files << default_settings_file;
    const QDir beside = QFileInfo(default_settings_file).absoluteDir();
    for (const QString& name :
         beside.entryList({QStringLiteral("*.ini")}, QDir::Files | QDir::Hidden, QDir::Name)) {
        const QString file = beside.absoluteFilePath(name);
        // Listed files are looked at after these, so a file both beside the default and listed is
        // taken once, as found beside.
        if (!valid_guard_name(guard_name_of(file)) || holds_file(files, file)) continue;
        files << file;
    }
    const QString list = known_guards_list_path(default_settings_file);
    for (const QString& file : read_known_guards(list)) {
        if (holds_file(files, file)) continue;
        QString why;
        // Listed files get more checks than those beside the default, and each refusal goes to
        // `refused` when the caller asked for one.
        if (!QDir::isAbsolutePath(file)) {
            why = QStringLiteral("not an absolute path");
        } else if (!QFileInfo::exists(file)) {
            // Never made, or removed since: no guard is brought back empty.
            why = QStringLiteral("no longer there");
        } else {
            why = settings_file_refusal(file);
        }
        if (why.isEmpty()) {
            files << file;
        } else if (refused != nullptr) {
            *refused << list + QStringLiteral(": left out ") + shown(file.toStdString()) +
                            QStringLiteral(": ") + why;
        }
    }
    return files;
}

guard_registry::guard_registry(QString default_settings_file, say_handler say, QObject* parent)
    : QObject(parent), default_file_(std::move(default_settings_file)), say_(std::move(say)) {}

guard_registry::~guard_registry() { end_all(); }

void guard_registry::say(const QString& line) const {
    if (say_) say_(line);
}

guard_object* guard_registry::find(const QString& file) const {
    for (const auto& g : guards_) {
        if (same_settings_file(g->snapshot().settings_file, file)) return g.get();
    }
    return nullptr;
}

// The echo is set before load_secrets and resume_guard so their log lines reach say; the guard is
// held in guards_ before guard_added is emitted.
guard_object* guard_registry::open(const QString& file) {
    auto guard = std::make_unique<guard_object>(file);
    guard_object* g = guard.get();
    const QString name = guard_name_of(file);
    g->set_log_echo([this, name](const std::string& line) {
        say(name + QStringLiteral(": ") + QString::fromStdString(line));
    });
    guards_.push_back(std::move(guard));
    say(name + QStringLiteral(": settings in ") + file);
    g->load_secrets();
    g->resume_guard();
    const guard_snapshot& s = g->snapshot();
    // After resume_guard, next_check 0 means not armed; not_started says why, and when empty the
    // guard was not set to resume.
    if (s.next_check == 0) {
        say(name + QStringLiteral(": ") +
            (s.not_started.isEmpty() ? QStringLiteral("not armed (not set to resume)")
                                     : s.not_started));
    }
    emit guard_added(g);
    return g;
}

void guard_registry::load() {
    QStringList refused;
    std::vector<guard_object*> armed;
    for (const QString& file : known_guard_files(default_file_, &refused)) {
        if (find(file) != nullptr) continue;
        guard_object* g = open(file);
        // Only guards both armed and idle take part in the spread.
        if (g->snapshot().next_check != 0 && !g->snapshot().busy) armed.push_back(g);
    }
    for (const QString& why : refused) say(why);
    // Armed together, their first checks would all fall due in the same second; one alone keeps
    // its whole interval, as after Start.
    if (armed.size() < 2) return;
    std::vector<spread_guard> spread;
    for (const guard_object* g : armed) {
        const guard_snapshot& s = g->snapshot();
        // Each entry carries the login key and the interval in seconds: 5 minutes gives 300.
        spread.push_back({login_key_of(s.fields), s.settings_file.toStdString(),
                          std::int64_t{s.interval_minutes} * 60});
    }
    const std::vector<std::int64_t> seconds = spread_first_checks(spread);
    const date_time from = guard_seams().now();
    // seconds[i] is the offset from now for armed[i], in the same order.
    for (std::size_t i = 0; i < armed.size(); ++i) armed[i]->spread_first_check(from + seconds[i]);
}

// Every guard is ended unsaved and all files are read again, so each guard is a new object.
void guard_registry::reload() {
    end_all();
    load();
}

guard_object* guard_registry::add(const QString& file, QString* why) {
    // A held file is returned as it is, with no checks and no write to the list.
    if (guard_object* held = find(file)) return held;
    QString refusal = settings_file_refusal(file);
    if (refusal.isEmpty() && !QFileInfo::exists(file)) {
        refusal = QStringLiteral("no such settings file");
    }
    if (!refusal.isEmpty()) {
        if (why != nullptr) *why = refusal;
        return nullptr;
    }
    // A failure to record the file is only said; the guard still opens.
    if (const QString problem = remember_guard_file(known_guards_list_path(default_file_), file);
        !problem.isEmpty()) {
        say(problem);
    }
    return open(file);
}

// end_unsaved leaves each settings file as it stands on disk; clearing guards_ then destroys the
// objects.
void guard_registry::end_all() {
    for (const auto& g : guards_) g->end_unsaved();
    guards_.clear();
}

}  // namespace vorn
