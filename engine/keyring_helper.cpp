#include "engine/keyring_helper.h"

#include "engine/keyring_wire.h"
#include "modules/open_module.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <string>

namespace vorn {
namespace {

// What the helper leaves for its answer to travel back after its own deadline.
constexpr qint64 answer_margin_ms = 150;

keyring_read run_helper(const keyring_request& request) {
    const QDeadlineTimer deadline(keyring_timeout_ms, Qt::PreciseTimer);
    keyring_read unanswered;
    unanswered.outcome = keyring_outcome::no_answer;

    std::string why;
    const std::string program = find_module_program(keyring_helper_program, &why);
    if (program.empty()) {
        std::fprintf(stderr, "vorn-guard: the keyring cannot be reached: %s\n", why.c_str());
        keyring_read failed;
        failed.outcome = keyring_outcome::failed;
        return failed;
    }

    // A helper that outlives this call (a keyring waiting on the operator to unlock it) finishes
    // its work and frees its process object then; see the end.
    auto* helper = new QProcess;
    helper->setProgram(QString::fromStdString(program));
    helper->setArguments({QString::fromLatin1(keyring_helper_until),
                          QString::number(deadline.deadline() - answer_margin_ms)});
    helper->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper->start(QIODevice::ReadWrite);
    helper->write(encode_keyring_request(request));
    helper->closeWriteChannel();

    QByteArray said;
    std::optional<keyring_read> answer;
    bool gone = false;
    QObject::connect(helper, &QProcess::finished, helper, [&gone] { gone = true; });
    QObject::connect(helper, &QProcess::errorOccurred, helper, [&gone](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart || e == QProcess::Crashed) gone = true;
    });
    // Wakes the wait below when nothing else happens; armed each round for what is left, as the
    // platform's timers may fire a little early. No nested QEventLoop: entering one drops a
    // pending quit request, and this runs while the window closes.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    while (!answer && !gone && !deadline.hasExpired()) {
        wake.start(static_cast<int>(deadline.remainingTime()) + 1);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents |
                                        QEventLoop::ExcludeUserInputEvents);
        said += helper->readAllStandardOutput();
        if (said.size() > keyring_wire_longest) break;
        answer = decode_keyring_answer(said);
    }
    if (!answer) {
        said += helper->readAllStandardOutput();
        answer = decode_keyring_answer(said);
    }

    QObject::disconnect(helper, nullptr, helper, nullptr);
    const bool lingers = answer && (answer->outcome == keyring_outcome::asking ||
                                    answer->outcome == keyring_outcome::no_answer);
    // A helper with a finished job is on its way out: it is waited for, briefly.
    if (answer && !lingers) helper->waitForFinished(1000);
    if (helper->state() == QProcess::NotRunning) {
        delete helper;
    } else {
        // One still waiting on the keyring frees itself when it ends, or goes with the
        // application (ended with it, as a job in this process would be).
        QCoreApplication* app = QCoreApplication::instance();
        if (app != nullptr && app->thread() == QThread::currentThread()) helper->setParent(app);
        QObject::connect(helper, &QProcess::finished, helper, &QObject::deleteLater);
    }
    if (!answer) return gone ? keyring_read{keyring_outcome::failed, {}} : unanswered;
    return *answer;
}

}  // namespace

keyring_read read_keyring_through_helper(const QString& key) {
    return run_helper({keyring_request::kind::read, key, {}});
}

keyring_outcome write_keyring_through_helper(const QString& key, const QString& text) {
    return run_helper({keyring_request::kind::write, key, text}).outcome;
}

}  // namespace vorn
