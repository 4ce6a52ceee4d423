#pragma once

#include "app/password_store.h"
#include "app/settings.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vorn::test {

// A conf.ini in a fresh temporary directory, driven through load_settings / save_settings the
// way the window does at start and close.
class settings_fixture : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString ini_path() const { return dir_.path() + QStringLiteral("/conf.ini"); }

    void write_ini(const QByteArray& bytes) const {
        QFile f(ini_path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    QByteArray read_ini() const {
        QFile f(ini_path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    loaded_settings load() const { return load_settings(ini_path()); }
    save_outcome save(const loaded_settings& loaded, const settings_fields& now) const {
        return save_settings(ini_path(), loaded, now);
    }
    // One run of the program: start, the operator edits, close. Gives what the close said.
    template <typename Edit>
    save_outcome run(Edit edit) const {
        const loaded_settings loaded = load();
        settings_fields now = loaded.fields;
        edit(now);
        return save(loaded, now);
    }
    void forget_password() const { write_stored_password(ini_path(), QString()); }

    static QStringList texts(const settings_fields& f) {
        return {f.ip, f.port, f.user, f.password, f.interval};
    }

    QTemporaryDir dir_;
};

}  // namespace vorn::test
