#include "support/keyring_shorthands.h"
#include "app_settings_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace vorn::test {
namespace {

using SettingsOwner = settings_fixture;

struct file_mode {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

file_mode mode_of(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return {0, 0, 0};
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// A run as root must leave the operator's file theirs: same owner, group and mode; a file its
// owner made read-only stays as it is.
TEST_F(SettingsOwner, ARunAsRootKeepsOwnerGroupAndMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to own files as another user";
    struct owner_case {
        uid_t uid;
        gid_t gid;
        mode_t mode;
        bool rewritten;
    };
    const owner_case cases[] = {
        {65534, 65534, 0600, true},  {65534, 65534, 0644, true}, {65534, 65534, 0640, true},
        {65534, 65534, 0444, false}, {65534, 0, 0400, false},    {0, 0, 0444, false},
        {0, 65534, 0660, true},
    };
    // The directory is the operator's, as a home directory would be.
    ASSERT_EQ(::chown(QFile::encodeName(dir_.path()).constData(), 65534, 65534), 0);
    for (const owner_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.uid << ':' << c.gid << " 0" << std::oct << c.mode);
        const QByteArray before("[confi]\nip=old\n");
        write_ini(before);
        const QByteArray path = QFile::encodeName(ini_path());
        ASSERT_EQ(::chown(path.constData(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(path.constData(), c.mode), 0);

        const save_outcome saved = run([](settings_fields& f) { f.ip = QStringLiteral("new"); });
        const file_mode after = mode_of(ini_path());
        EXPECT_EQ(after.uid, c.uid);
        EXPECT_EQ(after.gid, c.gid);
        EXPECT_EQ(after.mode, c.mode);
        EXPECT_EQ(saved.problem.isEmpty(), c.rewritten);
        if (c.rewritten) {
            EXPECT_TRUE(read_ini().contains("\nip=new\n")) << read_ini().toStdString();
            EXPECT_TRUE(saved.problem.isEmpty()) << saved.problem.toStdString();
        } else {
            EXPECT_EQ(read_ini(), before);
            EXPECT_TRUE(saved.problem.startsWith(QStringLiteral("设置未能保存：")))
                << saved.problem.toStdString();
        }
        ASSERT_EQ(::unlink(path.constData()), 0);
    }
}

// Run as root, a new conf.ini (and a new config directory) belongs to the owner of the
// directory it is made in, private to them.
TEST_F(SettingsOwner, ARunAsRootCreatesFilesOwnedLikeTheirDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to own files as another user";
    ASSERT_EQ(::chown(QFile::encodeName(dir_.path()).constData(), 65534, 65534), 0);
    const QString nested = dir_.path() + QStringLiteral("/config/vorn-guard/conf.ini");
    const loaded_settings loaded = load_settings(nested);
    settings_fields now = loaded.fields;
    now.ip = QStringLiteral("h");
    const save_outcome saved = save_settings(nested, loaded, now);
    EXPECT_TRUE(saved.problem.isEmpty()) << saved.problem.toStdString();
    const file_mode file = mode_of(nested);
    const file_mode folder = mode_of(dir_.path() + QStringLiteral("/config/vorn-guard"));
    const file_mode config = mode_of(dir_.path() + QStringLiteral("/config"));
    EXPECT_EQ(file.uid, 65534u);
    EXPECT_EQ(file.mode, 0600u);
    EXPECT_EQ(folder.uid, 65534u);
    EXPECT_EQ(folder.mode, 0700u);
    EXPECT_EQ(config.uid, 65534u);
}

}  // namespace
}  // namespace vorn::test
