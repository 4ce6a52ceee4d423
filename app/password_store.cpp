#include "app/password_store.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <memory>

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
    const QDeadlineTimer deadline(keyring_timeout_ms);
    QTimer wake;  // makes the waiting below return at the deadline even when nothing else happens
    wake.setSingleShot(true);
    wake.start(keyring_timeout_ms);
    job->start();
    while (!outcome->finished && !deadline.hasExpired()) {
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

}  // namespace

std::optional<QString> read_stored_password(const QString& settings_file) {
    auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(keyring_service));
    const auto outcome = run_bounded(job, settings_file);
    if (!outcome->finished || outcome->error != QKeychain::NoError) return std::nullopt;
    return outcome->text;
}

bool write_stored_password(const QString& settings_file, const QString& password) {
    const QString service = QString::fromLatin1(keyring_service);
    if (password.isEmpty()) {
        const auto outcome = run_bounded(new QKeychain::DeletePasswordJob(service), settings_file);
        // Nothing to remove is as good as removed.
        return outcome->finished &&
               (outcome->error == QKeychain::NoError || outcome->error == QKeychain::EntryNotFound);
    }
    auto* job = new QKeychain::WritePasswordJob(service);
    job->setTextData(password);
    const auto outcome = run_bounded(job, settings_file);
    return outcome->finished && outcome->error == QKeychain::NoError;
}

}  // namespace vorn
