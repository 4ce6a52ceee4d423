#pragma once

#include <string>

namespace vorn {

// Opens one of the program's own modules (libraries it loads when a feature is first used, not
// at start) by its file name, e.g. "vorn-guard-transfer.so", and returns the address of its
// entry point `entry`, or nullptr with the reason in *why.
//
// Looked for only beside the running executable and in the module directory of an installed copy
// (found from the executable, so another prefix works too, and at the configured place); never in
// the current directory or through an environment variable. A file is taken only when it is a
// regular file owned by root or by this user that neither group nor others may write, and it is
// opened through the descriptor that was checked, so it cannot be swapped in between.
void* open_module(const std::string& file_name, const char* entry, std::string* why);

// The path of one of the program's own helper programs kept with its modules (e.g.
// "vorn-guard-keyring"), looked for in the same places and taken on the same terms, and also only
// when it may be run; empty, with the reason in *why, when there is none.
std::string find_module_program(const std::string& file_name, std::string* why);

}  // namespace vorn
