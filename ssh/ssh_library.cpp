#include "ssh/ssh_library.h"

#include "ssh/remote_command.h"
#include "ssh/session.h"

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vorn::ssh {
namespace {

// One open session. Its own mutex serialises the work on it, so the table's mutex is never held
// across I/O and two sessions run side by side.
struct handle_entry {
    std::mutex mutex;
    std::unique_ptr<session> opened;
    std::string output;  // the text handed out by the latest command
};

struct handle_table {
    std::mutex mutex;
    std::map<std::int32_t, std::shared_ptr<handle_entry>> entries;
    std::int32_t last_handle = 0;
};

handle_table& table() {
    static handle_table t;
    return t;
}

std::shared_ptr<handle_entry> find_entry(std::int32_t handle) {
    handle_table& t = table();
    std::lock_guard lock(t.mutex);
    const auto it = t.entries.find(handle);
    return it == t.entries.end() ? nullptr : it->second;
}

std::int32_t add_entry(std::unique_ptr<session> opened) {
    auto entry = std::make_shared<handle_entry>();
    entry->opened = std::move(opened);
    handle_table& t = table();
    std::lock_guard lock(t.mutex);
    // Handles count up from 1 and skip any still in use after wrapping round.
    std::int32_t handle = t.last_handle;
    do {
        handle = handle >= std::numeric_limits<std::int32_t>::max() ? 1 : handle + 1;
    } while (t.entries.count(handle) != 0);
    t.last_handle = handle;
    t.entries.emplace(handle, std::move(entry));
    return handle;
}

}  // namespace

std::int32_t ssh_init(std::int32_t) {
    ssh_init();
    return 0;
}

std::int32_t ssh_open(const char* host, std::int32_t port, const char* user, const char* password) {
    if (host == nullptr || user == nullptr || password == nullptr) return 0;
    open_result opened = ssh_open(endpoint{host, port, user, password});
    return opened.opened ? add_entry(std::move(opened.opened)) : 0;
}

const char* ssh_channel_exec(std::int32_t session, const char* command, std::int32_t* status) {
    if (command == nullptr) return nullptr;
    const auto entry = find_entry(session);
    if (!entry) return nullptr;
    std::lock_guard lock(entry->mutex);
    if (!entry->opened) return nullptr;
    command_result result = entry->opened->channel_exec(command);
    if (result.why != failure::none) return nullptr;
    if (status != nullptr && result.exit_status) *status = *result.exit_status;
    entry->output = std::move(result.out);
    return entry->output.c_str();
}

std::int32_t ssh_close(std::int32_t session, const char*) {
    std::shared_ptr<handle_entry> entry;
    {
        handle_table& t = table();
        std::lock_guard lock(t.mutex);
        const auto it = t.entries.find(session);
        if (it == t.entries.end()) return 0;
        entry = std::move(it->second);
        t.entries.erase(it);
    }
    // Waits for a command still running on this session before the disconnect.
    std::lock_guard lock(entry->mutex);
    entry->opened.reset();
    entry->output.clear();
    return 0;
}

}  // namespace vorn::ssh

namespace vorn {
namespace {
ssh_entry_points real_entry_points() {
    return ssh_entry_points{
        .init = [](std::int32_t flags) { return ssh::ssh_init(flags); },
        .open = [](const char* host, std::int32_t port, const char* user,
                   const char* password) { return ssh::ssh_open(host, port, user, password); },
        .channel_exec = ssh::ssh_channel_exec,
        .close = ssh::ssh_close};
}
}  // namespace

ssh_entry_points& ssh_api() {
    static ssh_entry_points api = real_entry_points();
    return api;
}

void reset_ssh_api() { ssh_api() = real_entry_points(); }

std::string run_remote_command(std::int32_t session, const std::string& command) {
    std::int32_t status = 0;
    const char* text = ssh_api().channel_exec(session, command.c_str(), &status);
    // The library owns its text: copy it before anything else can touch the session.
    const std::string copy = text != nullptr ? std::string(text) : std::string();
    return utf8_to_gb2312(copy);
}

}  // namespace vorn
