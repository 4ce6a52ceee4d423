#pragma once

// A throw-away directory and a throw-away HOME, in plain C++ so tests below the app need no Qt.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace vorn::test {

// A fresh directory under the system's temporary directory, removed with all it holds at the end.
class temp_dir {
  public:
    temp_dir() {
        std::error_code failed;
        std::string pattern =
            (std::filesystem::temp_directory_path(failed) / "vorn-test-XXXXXX").string();
        if (!failed && ::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~temp_dir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    bool valid() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// HOME points at `home` while this lives (so ~/.ssh is the test's own), then back as it was.
class scoped_home {
  public:
    explicit scoped_home(const std::string& home) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~scoped_home() {
        if (old_) {
            ::setenv("HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    scoped_home(const scoped_home&) = delete;
    scoped_home& operator=(const scoped_home&) = delete;

  private:
    std::optional<std::string> old_;
};

}  // namespace vorn::test
