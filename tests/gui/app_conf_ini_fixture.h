#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vorn::test {

// A conf.ini in a fresh temporary directory, written and read back as bytes.
class conf_ini_fixture : public ::testing::Test {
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

    QTemporaryDir dir_;
};

}  // namespace vorn::test
