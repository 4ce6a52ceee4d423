#pragma once

// Whether the desktop has a tray now, watched by events rather than asked again and again: the
// panel's StatusNotifierWatcher on the session bus (with a host registered), and on X11 the owner
// of the _NET_SYSTEM_TRAY_S<n> selection. A tool started at login often comes up before the
// panel, and a panel restarts; this is how the tray icon and the windows hidden to it follow.
//
// Qt decides once per process, at the first QSystemTrayIcon (or isSystemTrayAvailable), whether
// its icon is a StatusNotifierItem; a host that registers later cannot turn an X11 icon into one.
// So the icon is made only once a tray is there (settle()), and from then on only a tray of the
// kind Qt picked counts.

#include <QObject>

#include <memory>

namespace vorn {

class tray_presence : public QObject {
    Q_OBJECT

  public:
    explicit tray_presence(QObject* parent = nullptr);
    ~tray_presence() override;

    bool status_notifier() const { return status_notifier_; }
    bool x11_tray() const;
    // A tray the icon can use now: before settle(), of either kind; after, of the settled kind.
    bool present() const;

    // The tray icon is being made now: Qt takes the StatusNotifierItem path for good when a host
    // is there at this moment, and the X11 tray otherwise.
    void settle();
    bool settled() const { return kind_ != kind::unsettled; }

  signals:
    // Either kind came or went; read present().
    void changed();

  private slots:
    void ask_status_notifier();

  private:
    // Where there is nothing to watch (Windows, macOS), the platform's own tray counts as the
    // status_notifier kind.
    enum class kind { unsettled, status_notifier, x11 };
    class x11_watch;
    void set_status_notifier(bool there);

    bool status_notifier_ = false;
    bool answered_ = false;  // the bus said whether a host is there, or there is no bus
    unsigned asked_ = 0;     // only the latest question's answer counts
    kind kind_ = kind::unsettled;
    std::unique_ptr<x11_watch> x11_;
};

}  // namespace vorn
