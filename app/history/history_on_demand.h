#pragma once

// A guard's history window as the program reaches it. The window and Qt Charts, which draws its
// chart, live in the module vorn-guard-history.so, loaded when the first history window opens,
// not at start.

#include <QString>

#include <cstdint>
#include <functional>
#include <string>

class QWidget;

namespace vorn {

// What a history window reads, asked again at every refresh: the database file (empty: none) and
// the guards' clock. The module has no guards of its own: the program hands it both.
struct history_source {
    std::function<QString()> database;
    std::function<std::int64_t()> now;
};

struct history_window_request {
    QString guard_file;  // the guard's id in the history
    QString who;         // names the guard for the operator
    history_source source;
};

// The process's history database and the guards' clock, as its seams give them at the time.
history_source process_history_source();

// Shows the history window of the guard of `guard_file`, raising the one already open. Where the
// window cannot be made, says why in a box over `parent` and gives nullptr.
QWidget* open_history_window(const QString& guard_file, const QString& who, QWidget* parent);

// A window shown, or why there is none.
struct history_window_made {
    QWidget* window = nullptr;
    QString why;
};
using history_window_maker = std::function<history_window_made(const history_window_request&)>;

// The maker open_history_window uses unless another is in place: it loads `module_file` at its
// first call (again at the next after a failure, so a reinstall helps at once) and has the
// module show each window.
history_window_maker history_module_maker(const std::string& module_file);

// Puts `maker` in open_history_window's place for as long as it lives (a test's, making the
// window in its own process), and the previous one back when it ends.
class scoped_history_window_maker {
  public:
    explicit scoped_history_window_maker(history_window_maker maker);
    ~scoped_history_window_maker();
    scoped_history_window_maker(const scoped_history_window_maker&) = delete;
    scoped_history_window_maker& operator=(const scoped_history_window_maker&) = delete;

  private:
    history_window_maker previous_;
};

// What the module hands the program; the entry point's number changes whenever this does.
struct history_window_functions {
    // Shows the window of request.guard_file, raising the one already open.
    QWidget* (*show)(const history_window_request& request);
};

inline constexpr const char* history_module_file = "vorn-guard-history.so";
inline constexpr const char* history_module_entry = "vorn_history_window_functions_1";

}  // namespace vorn
