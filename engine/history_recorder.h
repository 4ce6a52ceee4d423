#pragma once

// The process's one history database, which every guard records its cycles into. The store is
// made on the first cycle and lives until the process ends; record() never waits for the disk.

#include "guard/guard_cycle.h"
#include "history/cycle_record.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QObject;

namespace vorn {

class result_mailbox;

// Where the history database of a copy whose default settings file is `settings_file` lives: a
// portable copy (its conf.ini beside the program in `program_dir`) keeps it beside its conf.ini,
// any other in `data_home`/vorn-guard. Empty when neither gives a place.
QString choose_history_path(const QString& settings_file, const QString& program_dir,
                            const QString& data_home);

// choose_history_path for the running process, or the file a scoped_history_file names.
QString history_path();

// One cycle as the history keeps it. `guard` is the guard's id (its settings file's absolute
// path), `service` the catalogue's name.
history::cycle_record history_record_of(const QString& guard, const QString& service,
                                        const cycle_result& result, bool paused);

// Queues the cycle in the process's store, made on first use at history_path(). Nothing happens
// without a place for the database.
void record_in_history(history::cycle_record cycle);

// What the store says (it cannot write, it writes again, it moved a damaged file aside) goes to
// `log` of every guard that joined, once, on the guard's own thread through its `mailbox`.
// `owner` is the guard; it must leave before it is destroyed.
void join_history(QObject* owner, std::shared_ptr<result_mailbox> mailbox,
                  std::function<void(const std::string&)> log);
void leave_history(QObject* owner);

// Waits until what was recorded is written, or `within` has passed; false while writing fails
// or without a store.
bool flush_history(std::chrono::milliseconds within = std::chrono::seconds(10));

// Makes history_path() give `path` for as long as it lives (the store follows at the next cycle).
class scoped_history_file {
  public:
    explicit scoped_history_file(const QString& path);
    ~scoped_history_file();
    scoped_history_file(const scoped_history_file&) = delete;
    scoped_history_file& operator=(const scoped_history_file&) = delete;

  private:
    std::optional<QString> previous_;
};

}  // namespace vorn
