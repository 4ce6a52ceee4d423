#include "app/process/shutdown_signals.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>

#include <sys/socket.h>
#include <unistd.h>

namespace vorn {
namespace {

constexpr std::array<int, 3> handled_signals{SIGTERM, SIGINT, SIGHUP};

// The handler can reach nothing but globals; these two descriptors are all it touches.
int g_write_end = -1;
int g_read_end = -1;
std::array<struct sigaction, handled_signals.size()> g_previous{};

extern "C" void on_posix_signal(int signal_number) {
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    // Non-blocking: if the pipe is somehow full, a close is already pending anyway.
    [[maybe_unused]] const ssize_t written = ::write(g_write_end, &byte, 1);
    errno = saved_errno;
}

void close_pair() {
    if (g_write_end >= 0) ::close(g_write_end);
    if (g_read_end >= 0) ::close(g_read_end);
    g_write_end = g_read_end = -1;
}

}  // namespace

shutdown_signals::shutdown_signals(std::function<void(int)> on_signal, QObject* parent)
    : QObject(parent), on_signal_(std::move(on_signal)) {
    if (g_write_end >= 0) return;  // another instance owns the handlers
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return;
    g_write_end = ends[0];
    g_read_end = ends[1];
    notifier_ = std::make_unique<QSocketNotifier>(g_read_end, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { deliver(); });

    struct sigaction action {};
    action.sa_handler = on_posix_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    std::size_t done = 0;
    for (; done < handled_signals.size(); ++done) {
        if (::sigaction(handled_signals[done], &action, &g_previous[done]) != 0) break;
    }
    if (done == handled_signals.size()) {
        installed_ = true;
        return;
    }
    while (done > 0) {
        --done;
        ::sigaction(handled_signals[done], &g_previous[done], nullptr);
    }
    notifier_.reset();
    close_pair();
}

shutdown_signals::~shutdown_signals() {
    if (!installed_) return;
    for (std::size_t i = 0; i < handled_signals.size(); ++i) {
        ::sigaction(handled_signals[i], &g_previous[i], nullptr);
    }
    notifier_.reset();
    close_pair();
}

void shutdown_signals::deliver() {
    std::array<unsigned char, 16> bytes{};
    const ssize_t count = ::read(g_read_end, bytes.data(), bytes.size());
    for (ssize_t i = 0; i < count; ++i) {
        if (on_signal_) on_signal_(bytes[static_cast<std::size_t>(i)]);
    }
}

}  // namespace vorn
