#pragma once

// A test that runs a copy of the programs from a directory of its own copies their modules too:
// the programs look for them beside themselves, never anywhere else.

#include <filesystem>
#include <string>

namespace vorn::test {

// Copies every module (vorn-guard-*.so) and the keyring helper found beside `program` into
// `to_dir`, except the one named `left_out` (a copy that must do without it).
inline void copy_modules_beside(const std::string& program, const std::string& to_dir,
                                const std::string& left_out = {}) {
    namespace fs = std::filesystem;
    for (const auto& entry : fs::directory_iterator(fs::path(program).parent_path())) {
        const std::string name = entry.path().filename().string();
        const bool ours = (name.starts_with("vorn-guard-") && name.ends_with(".so")) ||
                          name == "vorn-guard-keyring";
        if (ours && name != left_out) {
            fs::copy_file(entry.path(), fs::path(to_dir) / name,
                          fs::copy_options::overwrite_existing);
        }
    }
}

}  // namespace vorn::test
