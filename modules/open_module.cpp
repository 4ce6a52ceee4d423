#include "modules/open_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vorn {
namespace {

std::string executable_directory() {
    std::string self(4096, '\0');
    const ssize_t size = ::readlink("/proc/self/exe", self.data(), self.size());
    if (size <= 0 || static_cast<std::size_t>(size) >= self.size()) return {};
    self.resize(static_cast<std::size_t>(size));
    return self.substr(0, self.rfind('/') + 1);
}

std::vector<std::string> places_of(const std::string& file_name) {
    std::vector<std::string> places;
    const std::string dir = executable_directory();
    if (!dir.empty()) {
        // A build tree keeps it beside the programs; an installed copy in its module directory,
        // reached from the program (bin/) or from the engine (libexec/vorn-guard/).
        places.push_back(dir + file_name);
        places.push_back(dir + VORN_MODULE_FROM_BINDIR "/" + file_name);
        places.push_back(dir + VORN_MODULE_FROM_ENGINE_DIR "/" + file_name);
    }
    places.push_back(VORN_MODULE_INSTALL_DIR "/" + file_name);
    return places;
}

// Why the open file must not be loaded, or empty when it may.
std::string refusal_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "owned by another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by others";
    return {};
}

}  // namespace

std::string find_module_program(const std::string& file_name, std::string* why) {
    std::string reasons;
    for (const std::string& place : places_of(file_name)) {
        const int fd = ::open(place.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string refusal = refusal_of(fd);
        if (refusal.empty() && ::faccessat(AT_FDCWD, place.c_str(), X_OK, AT_EACCESS) != 0) {
            refusal = "not executable";
        }
        ::close(fd);
        if (refusal.empty()) return place;
        reasons += place + ": " + refusal + "; ";
    }
    if (why != nullptr) {
        *why = reasons.empty() ? file_name + " is not installed"
                               : reasons.substr(0, reasons.size() - 2);
    }
    return {};
}

void* open_module(const std::string& file_name, const char* entry, std::string* why) {
    std::string reasons;
    for (const std::string& place : places_of(file_name)) {
        const int fd = ::open(place.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const std::string refusal = refusal_of(fd);
        void* found = nullptr;
        if (refusal.empty()) {
            // The descriptor checked above is the file loaded: a rename meanwhile changes nothing.
            const std::string checked = "/proc/self/fd/" + std::to_string(fd);
            void* handle = ::dlopen(checked.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                const char* error = ::dlerror();
                reasons += place + ": " + (error != nullptr ? error : "cannot be loaded") + "; ";
            } else {
                // Never closed: what it handed out (handles, texts) may live to the end. Nor is
                // its descriptor: the loader knows the module by that /proc name, and would take
                // a later module opened under the same number for this one.
                found = ::dlsym(handle, entry);
                if (found == nullptr) reasons += place + ": no " + entry + "; ";
                if (found != nullptr) return found;
                continue;
            }
        } else {
            reasons += place + ": " + refusal + "; ";
        }
        ::close(fd);
    }
    if (why != nullptr) {
        *why = reasons.empty() ? file_name + " is not installed"
                               : reasons.substr(0, reasons.size() - 2);
    }
    return nullptr;
}

}  // namespace vorn
