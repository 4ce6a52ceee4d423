#include "app/history/history_on_demand.h"

#include "app/desktop/platform.h"
#include "engine/guard_seams.h"
#include "engine/history_recorder.h"
#include "modules/open_module.h"

#include <memory>
#include <utility>

namespace vorn {
namespace {

history_window_maker& installed_maker() {
    // Never destroyed: a window may be asked for while static destructors run.
    static auto* maker = new history_window_maker(history_module_maker(history_module_file));
    return *maker;
}

}  // namespace

history_source process_history_source() {
    history_source s;
    s.database = [] { return history_path(); };
    s.now = [] { return guard_seams().now(); };
    return s;
}

history_window_maker history_module_maker(const std::string& module_file) {
    // Shared by the maker's copies; only the window's thread asks.
    auto loaded = std::make_shared<const history_window_functions*>(nullptr);
    return [module_file, loaded](const history_window_request& request) {
        history_window_made made;
        if (*loaded == nullptr) {
            std::string why;
            using entry_point = const history_window_functions* (*)();
            if (void* entry = open_module(module_file, history_module_entry, &why)) {
                *loaded = reinterpret_cast<entry_point>(entry)();
            } else {
                made.why = QString::fromStdString(why);
                return made;
            }
        }
        made.window = (*loaded)->show(request);
        return made;
    };
}

QWidget* open_history_window(const QString& guard_file, const QString& who, QWidget* parent) {
    history_window_made made =
        installed_maker()(history_window_request{guard_file, who, process_history_source()});
    if (made.window == nullptr) {
        const QString detail =
            made.why.isEmpty() ? QString() : QStringLiteral("（原因：%1）").arg(made.why);
        platform().message_box(parent,
                               QStringLiteral("历史窗口打不开：显示历史的模块 %1 没能载入%2。"
                                              "请重新安装 vorn-guard 软件包，然后再打开历史。")
                                   .arg(QString::fromUtf8(history_module_file), detail));
    }
    return made.window;
}

scoped_history_window_maker::scoped_history_window_maker(history_window_maker maker)
    : previous_(std::exchange(installed_maker(), std::move(maker))) {}

scoped_history_window_maker::~scoped_history_window_maker() {
    installed_maker() = std::move(previous_);
}

}  // namespace vorn
