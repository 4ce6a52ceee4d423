#pragma once

#include "engine/guard_object.h"
#include "engine/settings_location.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace vorn {

// Every settings file this user has used is listed in `guards.list` beside the default conf.ini,
// one absolute path per line (UTF-8), so a process without a window finds the guards a desktop
// start made, and the files once given with --config. Empty without a default conf.ini.
QString known_guards_list_path(const QString& default_settings_file);
// Adds `file` to the list unless it is there already (as the same file); why it could not, or
// empty.
QString remember_guard_file(const QString& list_path, const QString& file);
QStringList read_known_guards(const QString& list_path);

// The guards of this user, one per file: the default conf.ini, the NAME.ini files beside it and
// the listed ones that are still there, in that order. A listed file that can no longer serve is
// left out, and `refused` gets a line saying why.
QStringList known_guard_files(const QString& default_settings_file, QStringList* refused = nullptr);

// A guard's short name: its file's name without ".ini".
QString guard_name_of(const QString& settings_file);

// The guards of one process, one per settings file, each running by the resume rule: armed when
// it was armed at its last Start with 启动后自动开始守护 on. `say` gets every line the operator
// of a process without a window should read on its standard error.
class guard_registry : public QObject {
    Q_OBJECT

  public:
    using say_handler = std::function<void(const QString& line)>;
    explicit guard_registry(QString default_settings_file, say_handler say = {},
                            QObject* parent = nullptr);
    ~guard_registry() override;

    // Opens a guard for every known file not held yet and resumes it.
    void load();
    // Ends every guard without writing its file and loads them all again, as the files say now.
    void reload();
    // The guard of `file` (absolute), opened, remembered and resumed when not held yet; null when
    // the file cannot serve (`why` says why).
    guard_object* add(const QString& file, QString* why = nullptr);
    // Ends every guard without writing its file; none runs any more.
    void end_all();

    const std::vector<std::unique_ptr<guard_object>>& guards() const { return guards_; }
    guard_object* find(const QString& file) const;

  signals:
    void guard_added(vorn::guard_object* guard);

  private:
    guard_object* open(const QString& file);
    void say(const QString& line) const;

    QString default_file_;
    say_handler say_;
    std::vector<std::unique_ptr<guard_object>> guards_;
};

}  // namespace vorn
