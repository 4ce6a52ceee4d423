/*
 * Tests that conf.ini reached through a symbolic link is read and rewritten only when root owns
 * every link on the way. A link planted by another user, whether direct, through a second link,
 * dangling, or swapped in between load and save, leaves its target's bytes, mode and owner
 * untouched and is reported when the window closes. A second test checks that a rewrite leaves
 * nothing in the directory but conf.ini.
 */
#include "app_settings_fixture.h"

#include <QDir>

#include <sys/stat.h>
#include <unistd.h>

namespace vorn::test {
namespace {

using SettingsLinks = settings_fixture;

// Owner given to the planted links; lchown to a uid other than one's own needs root, hence the
// skip in the test.
constexpr uid_t other_user = 65534;

// Root runs the tool in a directory another user may write (sticky, like /tmp): that user's
// links at conf.ini must not steer what root reads or writes. Links of root's own are followed.
TEST_F(SettingsLinks, LinksAnotherUserMadeAreNeverReadOrWrittenThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to own links as another user";
    // 01777 makes the directory writable by all with the sticky bit set, the kind of place this
    // test is about.
    ASSERT_EQ(::chmod(QFile::encodeName(dir_.path()).constData(), 01777), 0);
    const QByteArray victim_bytes("[confi]\nip=victim\nuser=root\n[other]\nsecret=1\n");
    const QString victim = dir_.path() + QStringLiteral("/victim");
    const QString hop = dir_.path() + QStringLiteral("/hop");
    const QString absent = dir_.path() + QStringLiteral("/absent");

    // at_start plants the link before load; before_close loads a regular file and swaps in the
    // link afterwards, so only the save meets it.
    enum class plant { at_start, before_close };
    struct link_case {
        const char* what;
        uid_t owner;          // of the link at conf.ini
        const QString* to;    // where it points
        uid_t hop_owner;      // when set (!= 0), conf.ini -> hop -> victim, hop owned so
        plant when;
        bool followed;        // whether the tool reads and writes the victim through it
    };
    const link_case cases[] = {
        {"another user's link", other_user, &victim, 0, plant::at_start, false},
        {"root's own link", 0, &victim, 0, plant::at_start, true},
        {"root's link to another user's link", 0, &hop, other_user, plant::at_start, false},
        {"another user's dangling link", other_user, &absent, 0, plant::at_start, false},
        {"another user's link planted while running", other_user, &victim, 0, plant::before_close,
         false},
    };
    for (const link_case& c : cases) {
        // Each case runs edited and untouched, because a refused link must be reported at close
        // even when nothing changed.
        for (const bool edited : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << (edited ? ", edited" : ", untouched"));
            // Clears what the previous round left, otherwise symlink() would fail on an existing
            // name.
            for (const QString& p : {ini_path(), victim, hop, absent}) QFile::remove(p);
            {
                QFile f(victim);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(victim_bytes);
            }
            // The victim is root's and 0600; the checks at the end require both to hold after any
            // rewrite through a link.
            ASSERT_EQ(::chmod(QFile::encodeName(victim).constData(), 0600), 0);
            const auto make_link = [&] {
                const QByteArray link = QFile::encodeName(ini_path());
                // conf.ini is then root's own link, but the next link in the chain belongs to
                // another user, and the whole chain must be refused.
                if (c.hop_owner != 0) {
                    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(),
                                        QFile::encodeName(hop).constData()),
                              0);
                    ASSERT_EQ(::lchown(QFile::encodeName(hop).constData(), c.hop_owner,
                                       c.hop_owner),
                              0);
                }
                ASSERT_EQ(::symlink(QFile::encodeName(*c.to).constData(), link.constData()), 0);
                // lchown changes the owner of the link itself, not of its target; the rule judges
                // the link's owner.
                ASSERT_EQ(::lchown(link.constData(), c.owner, c.owner), 0);
            };
            if (c.when == plant::at_start) {
                make_link();
            } else {
                write_ini("[confi]\nip=mine\n");
            }
            const loaded_settings loaded = load();
            if (c.when == plant::before_close) {
                // Removing and then linking means save finds a link where load found a regular
                // file.
                ASSERT_TRUE(QFile::remove(ini_path()));
                make_link();
            }
            settings_fields now = loaded.fields;
            if (edited) now.ip = QStringLiteral("typed");
            const save_outcome saved = save(loaded, now);

            QFile f(victim);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            const QByteArray after = f.readAll();
            struct stat link_stat {};
            // lstat looks at conf.ini itself, so this fails if the save replaced the link with a
            // regular file.
            ASSERT_EQ(::lstat(QFile::encodeName(ini_path()).constData(), &link_stat), 0);
            EXPECT_TRUE(S_ISLNK(link_stat.st_mode)) << "the link itself stays";
            // When followed, the victim is both read and rewritten, and its [other] section
            // survives the rewrite.
            if (c.followed) {
                EXPECT_EQ(loaded.fields.ip, QStringLiteral("victim"));
                EXPECT_TRUE(saved.problem.isEmpty()) << saved.problem.toStdString();
                EXPECT_TRUE(after.contains(edited ? "\nip=typed\n" : "\nip=victim\n"))
                    << after.toStdString();
                EXPECT_TRUE(after.contains("\nsecret=1\n"));
            } else {
                // Refused cases leave the victim byte for byte as written, and nothing is created
                // through the dangling link.
                EXPECT_EQ(after, victim_bytes);
                EXPECT_FALSE(QFile::exists(absent));
                // Told at close, whether or not anything was edited.
                EXPECT_FALSE(saved.problem.isEmpty());
                EXPECT_TRUE(saved.problem.contains(QStringLiteral("符号链接")))
                    << saved.problem.toStdString();
                // Only links present at load can have been refused there; a link planted before
                // close is seen by the save alone.
                if (c.when == plant::at_start) {
                    EXPECT_TRUE(loaded.refused_link);
                    EXPECT_TRUE(loaded.fields.ip.isEmpty()) << "nothing is read through it";
                    EXPECT_TRUE(loaded.notice.contains(QStringLiteral("符号链接")));
                }
            }
            struct stat victim_stat {};
            ASSERT_EQ(::stat(QFile::encodeName(victim).constData(), &victim_stat), 0);
            // In every case the victim keeps mode 0600 and owner root.
            EXPECT_EQ(victim_stat.st_mode & 07777, 0600u);
            EXPECT_EQ(victim_stat.st_uid, 0u);
        }
    }
}

// The temporary file of a rewrite never stays behind, and is made beside the file it replaces.
TEST_F(SettingsLinks, ARewriteLeavesOnlyTheFileItself) {
    write_ini("[confi]\nip=old\n");
    const save_outcome saved = run([](settings_fields& f) { f.ip = QStringLiteral("new"); });
    ASSERT_TRUE(saved.problem.isEmpty()) << saved.problem.toStdString();
    // A single entry means no temporary or backup file was left, hidden ones included.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("conf.ini")});
}

}  // namespace
}  // namespace vorn::test
