#pragma once

// What the tests of several guards in one process share: a directory that is this copy's
// settings place, message boxes recorded rather than shown, and a few file helpers.

#include "support/keyring_shorthands.h"
#include "app/tray/guards_tray.h"
#include "app/window/guard_windows.h"
#include "app/process/instance_handover.h"
#include "app/process/local_socket.h"
#include "app/window/main_window.h"
#include "engine/password_store.h"
#include "app/desktop/platform.h"
#include "engine/settings_location.h"
#include "support/event_wait.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace vorn::test {

inline const QString form_title = QStringLiteral("VORN-定时自动守护进程工具");

inline QByteArray file_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool write_file(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// How many windows were opened on `settings_file`, as its log tells.
inline int starts_logged(const QString& log, const QString& settings_file) {
    return static_cast<int>(
        file_bytes(log).count(("started, settings in " + settings_file + '\n').toUtf8()));
}

// Typed key by key, any script, as a keyboard or an input method delivers it.
inline void type_keys(QWidget* field, const QString& text) {
    for (const QChar c : text) {
        QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// A temporary directory for the settings, which is also where this copy's conf.ini lives, and
// message boxes recorded rather than shown.
class GuardWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        here_.emplace(dir_.path());
        platform_seams seams = real_platform();
        seams.message_box = [this](QWidget*, const QString& text) { boxes_ << text; };
        seams_.emplace(std::move(seams));
    }
    void TearDown() override {
        seams_.reset();
        here_.reset();
    }
    QString path(const QString& name) const { return dir_.path() + u'/' + name; }

    QTemporaryDir dir_;
    QStringList boxes_;
    std::optional<scoped_program_directory> here_;
    std::optional<scoped_platform> seams_;
};

}  // namespace vorn::test
