#pragma once

#include "support/keyring_shorthands.h"
#include "engine/password_store.h"
#include "engine/settings.h"
#include "app_conf_ini_fixture.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vorn::test {

// A conf.ini in a fresh temporary directory, driven through load_settings / save_settings the
// way the window does at start and close.
class settings_fixture : public conf_ini_fixture {
  protected:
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
};

}  // namespace vorn::test
