#include "engine/keyring_direct.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <qt6keychain/keychain.h>

#ifndef Q_OS_WIN
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#endif

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vorn {
namespace {

struct job_outcome {
    bool finished = false;
    QKeychain::Error error = QKeychain::OtherError;
    QString text;
    bool keyring_answers_meanwhile = false;  // while unfinished, a Secret Service answered us
};

#ifndef Q_OS_WIN
// The session bus as the keyring library finds it.
QString session_bus_address() {
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty()) return address;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString socket = runtime + QStringLiteral("/bus");
    if (runtime.isEmpty() || !QFileInfo::exists(socket)) return QString();
    return QStringLiteral("unix:path=") + socket;
}

// Asks the Secret Service a question of its own (its Collections) while a job waits, without
// waiting for the answer: one that comes shows a keyring that is there and working, so the job
// waits on the operator. A private connection to the bus, made once: the shared one blocks until
// the bus greets it, which a bus that never answers never does. Never starts a service.
QDBusPendingCall ask_secret_service(int timeout_ms) {
    const QString name = QStringLiteral("vorn-keyring-probe");
    const QString bus = QStringLiteral("org.freedesktop.DBus");
    QDBusConnection connection(name);
    if (!connection.isConnected()) {
        QDBusConnection::disconnectFromPeer(name);  // a failed attempt keeps its name
        connection = QDBusConnection::connectToPeer(session_bus_address(), name);
        // A peer connection does not greet the bus by itself, and the bus wants that first.
        connection.asyncCall(
            QDBusMessage::createMethodCall(bus, QStringLiteral("/org/freedesktop/DBus"), bus,
                                           QStringLiteral("Hello")),
            timeout_ms);
    }
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    ask << QStringLiteral("org.freedesktop.Secret.Service") << QStringLiteral("Collections");
    ask.setAutoStartService(false);
    return connection.asyncCall(ask, timeout_ms);
}
#endif

// Runs one keyring job and waits for it until `deadline`, handling events meanwhile.
// No nested QEventLoop: entering one drops the application's pending quit request, and shutdown
// runs while the window closes, so the program would never end. A job that answers in time is
// freed here; one that does not is left to free itself whenever it finishes, and the outcome it
// fills is shared, so a late answer never touches this stack frame.
std::shared_ptr<const job_outcome> run_bounded(QKeychain::Job* job, const QString& key,
                                               const QDeadlineTimer& deadline,
                                               const std::function<void()>& late_finish) {
    auto outcome = std::make_shared<job_outcome>();
    job->setAutoDelete(false);
    job->setInsecureFallback(false);  // never let the library fall back to a clear-text file
    job->setKey(key);
    QObject::connect(job, &QKeychain::Job::finished, job, [outcome](QKeychain::Job* j) {
        outcome->finished = true;
        outcome->error = j->error();
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(j)) {
            outcome->text = read->textData();
        }
    });
    // Wakes the wait below when nothing else happens. A timer may fire a little before the
    // deadline (coarse timers by up to 5 %), and waiting again without a wake-up would then block
    // until the bus itself gives up, 25 s later; so every round arms it for what is left.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    job->start();
#ifndef Q_OS_WIN
    // Half the bound without an answer: is a keyring there that is waiting on the operator?
    const qint64 ask_when_left_ms = std::max<qint64>(deadline.remainingTime(), 0) / 2;
    std::optional<QDBusPendingCall> asked;
#endif
    while (!outcome->finished && !deadline.hasExpired()) {
        const qint64 left = deadline.remainingTime();
#ifndef Q_OS_WIN
        if (!asked && left <= ask_when_left_ms) asked = ask_secret_service(static_cast<int>(left));
        // Until the question has gone out, wake for it as well.
        const qint64 wait = asked ? left : left - ask_when_left_ms;
#else
        const qint64 wait = left;
#endif
        wake.start(static_cast<int>(wait) + 1);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents |
                                        QEventLoop::ExcludeUserInputEvents);
    }
#ifndef Q_OS_WIN
    if (!outcome->finished && asked) {
        outcome->keyring_answers_meanwhile = asked->isFinished() && !asked->isError();
    }
#endif
    if (outcome->finished) {
        delete job;  // its finished signal has returned: we only look between events
    } else {
        QObject::connect(job, &QKeychain::Job::finished, job, &QObject::deleteLater);
        if (late_finish) QObject::connect(job, &QKeychain::Job::finished, job, late_finish);
    }
    return outcome;
}

keyring_outcome classify(const job_outcome& outcome) {
    if (!outcome.finished) {
        return outcome.keyring_answers_meanwhile ? keyring_outcome::asking
                                                 : keyring_outcome::no_answer;
    }
    switch (outcome.error) {
        case QKeychain::NoError:
            return keyring_outcome::done;
        case QKeychain::EntryNotFound:
            return keyring_outcome::no_entry;
        default:
            return keyring_outcome::failed;
    }
}

}  // namespace

keyring_read read_keyring_here(const QString& key, const QDeadlineTimer& deadline,
                               const std::function<void()>& late_finish) {
    auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(keyring_service));
    const auto outcome = run_bounded(job, key, deadline, late_finish);
    keyring_read read;
    read.outcome = classify(*outcome);
    if (read.outcome == keyring_outcome::done) read.password = outcome->text;
    return read;
}

keyring_outcome write_keyring_here(const QString& key, const QString& text,
                                   const QDeadlineTimer& deadline,
                                   const std::function<void()>& late_finish) {
    const QString service = QString::fromLatin1(keyring_service);
    if (text.isEmpty()) {
        return classify(
            *run_bounded(new QKeychain::DeletePasswordJob(service), key, deadline, late_finish));
    }
    auto* job = new QKeychain::WritePasswordJob(service);
    job->setTextData(text);
    return classify(*run_bounded(job, key, deadline, late_finish));
}

}  // namespace vorn
