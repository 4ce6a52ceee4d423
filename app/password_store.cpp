#include "app/password_store.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <memory>
#include <utility>

namespace vorn {
namespace {

struct job_outcome {
    bool finished = false;
    QKeychain::Error error = QKeychain::OtherError;
    QString text;
};

// Runs one keyring job and waits at most keyring_timeout_ms for it, handling events meanwhile.
// No nested QEventLoop: entering one drops the application's pending quit request, and shutdown
// runs while the window closes, so the program would never end. A job that answers in time is
// freed here; one that does not is left to free itself whenever it finishes, and the outcome it
// fills is shared, so a late answer never touches this stack frame.
std::shared_ptr<const job_outcome> run_bounded(QKeychain::Job* job, const QString& settings_file) {
    auto outcome = std::make_shared<job_outcome>();
    job->setAutoDelete(false);
    job->setInsecureFallback(false);  // never let the library fall back to a clear-text file
    job->setKey(QFileInfo(settings_file).absoluteFilePath());
    QObject::connect(job, &QKeychain::Job::finished, job, [outcome](QKeychain::Job* j) {
        outcome->finished = true;
        outcome->error = j->error();
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(j)) {
            outcome->text = read->textData();
        }
    });
    const QDeadlineTimer deadline(keyring_timeout_ms, Qt::PreciseTimer);
    // Wakes the wait below when nothing else happens. A timer may fire a little before the
    // deadline (coarse timers by up to 5 %), and waiting again without a wake-up would then block
    // until the bus itself gives up, 25 s later; so every round arms it for what is left.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    job->start();
    while (!outcome->finished && !deadline.hasExpired()) {
        wake.start(static_cast<int>(deadline.remainingTime()) + 1);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents |
                                        QEventLoop::ExcludeUserInputEvents);
    }
    if (outcome->finished) {
        delete job;  // its finished signal has returned: we only look between events
    } else {
        QObject::connect(job, &QKeychain::Job::finished, job, &QObject::deleteLater);
    }
    return outcome;
}

keyring_outcome classify(const job_outcome& outcome) {
    if (!outcome.finished) return keyring_outcome::no_answer;
    switch (outcome.error) {
        case QKeychain::NoError:
            return keyring_outcome::done;
        case QKeychain::EntryNotFound:
            return keyring_outcome::no_entry;
        default:
            return keyring_outcome::failed;
    }
}

keyring_seams& installed_keyring() {
    static keyring_seams seams{read_keyring_password, write_keyring_password};
    return seams;
}

}  // namespace

const keyring_seams& keyring() { return installed_keyring(); }

scoped_keyring::scoped_keyring(keyring_seams fakes)
    : previous_(std::exchange(installed_keyring(), std::move(fakes))) {}

scoped_keyring::~scoped_keyring() { installed_keyring() = std::move(previous_); }

bool keyring_answered(keyring_outcome outcome) {
    return outcome == keyring_outcome::done || outcome == keyring_outcome::no_entry;
}

keyring_read read_keyring_password(const QString& settings_file) {
    auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(keyring_service));
    const auto outcome = run_bounded(job, settings_file);
    keyring_read read;
    read.outcome = classify(*outcome);
    if (read.outcome == keyring_outcome::done) read.password = outcome->text;
    return read;
}

keyring_outcome write_keyring_password(const QString& settings_file, const QString& password) {
    const QString service = QString::fromLatin1(keyring_service);
    if (password.isEmpty()) {
        return classify(*run_bounded(new QKeychain::DeletePasswordJob(service), settings_file));
    }
    auto* job = new QKeychain::WritePasswordJob(service);
    job->setTextData(password);
    return classify(*run_bounded(job, settings_file));
}

std::optional<QString> read_stored_password(const QString& settings_file) {
    keyring_read read = read_keyring_password(settings_file);
    if (read.outcome != keyring_outcome::done) return std::nullopt;
    return std::move(read.password);
}

bool write_stored_password(const QString& settings_file, const QString& password) {
    // Nothing to remove is as good as removed.
    return keyring_answered(write_keyring_password(settings_file, password));
}

}  // namespace vorn
