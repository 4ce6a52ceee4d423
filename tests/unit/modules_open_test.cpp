// Opening the program's own modules: found beside the program, never elsewhere, never a file
// that others could have changed.
#include "modules/metrics_on_demand.h"
#include "modules/open_module.h"
#include "modules/ssh_on_demand.h"
#include "modules/transfer_functions.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;

// Resolves the link /proc/self/exe to the running executable and joins `name` onto that
// executable's directory, so each test places and expects files beside the program wherever it is
// installed.
std::string beside_this_program(const std::string& name) {
    return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
}

// A copy of the transfer module under a name of this test's own, removed at the end.
class module_copy {
  public:
    module_copy(const std::string& path, fs::perms perms) : path_(path) {
        fs::copy_file(beside_this_program(vorn::transfer_module_file), path_,
                      fs::copy_options::overwrite_existing);
        // The mode is set after copying so the copy has exactly the mode the test asks for, not
        // the source module's mode.
        fs::permissions(path_, perms);
    }
    ~module_copy() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing, and a failed removal is
        // ignored.
        fs::remove(path_, ignored);
    }
    // Copying is deleted so that only one object removes the file.
    module_copy(const module_copy&) = delete;
    module_copy& operator=(const module_copy&) = delete;

  private:
    std::string path_;
};

TEST(OpenModule, TheTransferModuleBesideTheProgramGivesLibcurlsCalls) {
    std::string why;
    // The module is named by bare file name. On failure the call returns null and leaves its
    // reason in `why`, which the assertion prints.
    void* entry = vorn::open_module(vorn::transfer_module_file, vorn::transfer_module_entry, &why);
    ASSERT_NE(entry, nullptr) << why;
    using entry_point = const vorn::transfer_functions* (*)();
    // The entry symbol is a function that returns the table of libcurl calls, so it is cast to
    // that type and called.
    const vorn::transfer_functions* f = reinterpret_cast<entry_point>(entry)();
    ASSERT_NE(f, nullptr);
    // A real libcurl answers behind it: an address is parsed and given back whole.
    CURLU* url = f->url();
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(f->url_set(url, CURLUPART_URL, "https://example.org:8443/hook", 0), CURLUE_OK);
    char* port = nullptr;
    // Reading back only the port (8443) shows the whole address was parsed, not just stored.
    EXPECT_EQ(f->url_get(url, CURLUPART_PORT, &port, 0), CURLUE_OK);
    EXPECT_STREQ(port, "8443");
    // The port string was allocated by the library, so it is released through the table's own
    // free.
    f->free(port);
    f->url_cleanup(url);
}

TEST(OpenModule, EachModuleOpenedInTurnIsItself) {
    // Opening the three modules one after another checks that an earlier open does not affect what
    // a later one finds.
    const std::pair<const char*, const char*> modules[] = {
        {vorn::ssh_module_file, vorn::ssh_module_entry},
        {vorn::transfer_module_file, vorn::transfer_module_entry},
        {vorn::metrics_module_file, vorn::metrics_module_entry}};
    for (const auto& [file, entry] : modules) {
        std::string why;
        EXPECT_NE(vorn::open_module(file, entry, &why), nullptr) << file << ": " << why;
    }
}

TEST(OpenModule, AModuleOthersMayWriteIsRefused) {
    // The process id in the name keeps concurrent test runs from sharing one file.
    const std::string name = "vorn-guard-test-" + std::to_string(::getpid()) + ".so";
    // The copy gets mode 0777, so anyone may write it.
    const module_copy copy(beside_this_program(name),
                           fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    std::string why;
    EXPECT_EQ(vorn::open_module(name, vorn::transfer_module_entry, &why), nullptr);
    EXPECT_NE(why.find("writable by others"), std::string::npos) << why;
}

// A helper program kept with the modules is taken only when it may be run and nobody else may
// have changed it.
TEST(OpenModule, AHelperProgramIsTakenOnlyWhenRunnableAndUnchangeableByOthers) {
    using fs::perms;
    const struct {
        perms mode;
        const char* refusal;  // nullptr: taken
    } cases[] = {
        {perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
             perms::others_exec,
         nullptr},
        {perms::owner_all | perms::group_all, "writable by others"},
        {perms::owner_read | perms::owner_write, "not executable"},
    };
    const std::string name = "vorn-guard-test-helper-" + std::to_string(::getpid());
    for (const auto& c : cases) {
        // Each case makes a fresh copy, which is removed when the iteration ends.
        const module_copy copy(beside_this_program(name), c.mode);
        std::string why;
        const std::string found = vorn::find_module_program(name, &why);
        if (c.refusal == nullptr) {
            EXPECT_EQ(found, beside_this_program(name)) << why;
        } else {
            EXPECT_EQ(found, "");
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        }
    }
    // After the loop no copy remains, so the lookup must report the program as missing.
    std::string why;
    EXPECT_EQ(vorn::find_module_program(name, &why), "");
    EXPECT_NE(why.find("is not installed"), std::string::npos) << why;
}

TEST(OpenModule, TheCurrentDirectoryIsNotSearched) {
    vorn::test::temp_dir dir;
    ASSERT_TRUE(dir.valid());
    const std::string name = "vorn-guard-test-" + std::to_string(::getpid()) + ".so";
    // Mode 0600 is enough for the copy, because the test only checks that it is never found.
    const module_copy copy(dir.file(name), fs::perms::owner_read | fs::perms::owner_write);
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    std::string why;
    void* entry = vorn::open_module(name, vorn::transfer_module_entry, &why);
    // The old directory is restored before the checks, so later tests run from where they started.
    fs::current_path(before);
    EXPECT_EQ(entry, nullptr);
    EXPECT_NE(why.find(name), std::string::npos) << why;
}

}  // namespace
