// vorn-guard-keyring: reaches the system keyring for the programs, one request per run. The
// request comes on standard input, the one answer line goes to standard output; nothing else is
// written there. A job the keyring has not finished by the deadline (it waits on the operator to
// unlock or create a keyring) is answered as such and then left to finish: a write then still
// lands, as it would have in the program itself.
#include "engine/keyring_direct.h"
#include "engine/keyring_helper.h"
#include "engine/keyring_wire.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

namespace {

// How long a job left unfinished may keep this process: one waiting on the operator for a while;
// one the keyring never answered only until the bus itself gives up on it (25 s).
constexpr int longest_wait_for_operator_ms = 10 * 60 * 1000;
constexpr int longest_wait_for_keyring_ms = 30 * 1000;

// Everything on standard input, up to the longest request; none when there is more.
std::optional<QByteArray> read_request() {
    QByteArray in;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0) return in;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        in.append(buffer, n);
        if (in.size() > vorn::keyring_wire_longest) return std::nullopt;
    }
}

bool write_all(const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.constData() + done,
                                  static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const qsizetype at = args.indexOf(QString::fromLatin1(vorn::keyring_helper_until));
    bool given = false;
    const qint64 until_ms = at >= 0 ? args.value(at + 1).toLongLong(&given) : 0;
    QDeadlineTimer deadline(vorn::keyring_timeout_ms, Qt::PreciseTimer);
    if (given) deadline.setDeadline(until_ms, Qt::PreciseTimer);

    const std::optional<QByteArray> bytes = read_request();
    const std::optional<vorn::keyring_request> request =
        bytes ? vorn::decode_keyring_request(*bytes) : std::nullopt;
    if (!request) {
        std::fputs("vorn-guard-keyring: not a keyring request\n", stderr);
        return 2;
    }

    bool late = false;
    auto late_finish = [&late] {
        late = true;
        QCoreApplication::quit();
    };
    vorn::keyring_read answer;
    if (request->what == vorn::keyring_request::kind::read) {
        answer = vorn::read_keyring_here(request->key, deadline, late_finish);
    } else {
        answer.outcome =
            vorn::write_keyring_here(request->key, request->text, deadline, late_finish);
    }
    if (!write_all(vorn::encode_keyring_answer(answer))) return 1;
    ::close(STDOUT_FILENO);

    const bool asking = answer.outcome == vorn::keyring_outcome::asking;
    if ((asking || answer.outcome == vorn::keyring_outcome::no_answer) && !late) {
        // The program has its answer and may be gone: nothing of this process's may hold its
        // standard error open meanwhile (a terminal, a test runner's pipe).
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
        QTimer::singleShot(asking ? longest_wait_for_operator_ms : longest_wait_for_keyring_ms,
                           &app, &QCoreApplication::quit);
        QCoreApplication::exec();
    }
    return 0;
}
