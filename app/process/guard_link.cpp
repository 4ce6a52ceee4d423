/*
 * Carries a line protocol between the process that runs the guards and the desktop views that show
 * them. The encoders turn a guard_snapshot or a guard_command into one compact JSON line tagged
 * with link_version. decode_link_message checks such a line and reads it back, and link_lines cuts
 * a byte stream into lines, discarding any that are too long. On the runner's side, link_hub makes
 * a link_session for each attached socket, first sends it every guard's snapshot, then broadcasts
 * each change; each session passes only commands on. On the view's side, link_client keeps the
 * latest snapshot per file and signals each one that arrives.
 */
#include "app/process/guard_link.h"

#include "app/process/instance_handover.h"
#include "app/process/local_socket.h"
#include "engine/settings_location.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <cstdio>
#include <utility>

namespace vorn {
namespace {

using command_kind = guard_command::kind;

// Read both ways: encoding maps a kind to its name, and decoding maps a name back to its kind. A
// kind missing from this table is sent without a "command" key, and the other side drops that line
// as an unknown command.
constexpr std::array<std::pair<command_kind, const char*>, 11> command_names{{
    {command_kind::open, "open"},
    {command_kind::start, "start"},
    {command_kind::postpone, "postpone"},
    {command_kind::stop_countdown, "stop"},
    {command_kind::check_now, "check-now"},
    {command_kind::restart_now, "restart-now"},
    {command_kind::maintain, "maintain"},
    {command_kind::mute, "mute"},
    {command_kind::resume, "resume"},
    {command_kind::sudo_password, "sudo-password"},
    {command_kind::reload, "reload"},
}};

// Compact output keeps the whole object on one line, because JSON escapes line breaks inside
// strings; the added '\n' is therefore the only separator.
QByteArray line_of(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

// A whole number as JSON keeps it: doubles hold every date and length this link carries.
qint64 whole(const QJsonObject& o, const char* key) {
    // A missing or non-numeric key reads as 0, and any fraction is cut off.
    return static_cast<qint64>(o.value(QLatin1String(key)).toDouble());
}

// A missing key or a value of another type gives an empty string here, and false in flag.
QString text(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString();
}

bool flag(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toBool(); }

}  // namespace

// Dates are written as JSON numbers through double and read back by whole(); every key is written
// even when it holds its default value.
QByteArray encode_snapshot_message(const guard_snapshot& s) {
    QJsonObject o;
    o["v"] = link_version;
    o["kind"] = "snapshot";
    o["file"] = s.settings_file;
    // Never the password: a view has its own from the keyring, or the field stays empty.
    o["ip"] = s.fields.ip;
    o["port"] = s.fields.port;
    o["user"] = s.fields.user;
    o["interval"] = s.fields.interval;
    o["busy"] = s.busy;
    o["service_choice"] = s.service_choice;
    o["interval_minutes"] = s.interval_minutes;
    o["next_check"] = static_cast<double>(s.next_check);
    o["service_name"] = s.service_name;
    o["watched_unit"] = s.watched_unit;
    o["check_count"] = s.check_count;
    o["counting"] = s.counting;
    o["status_line"] = s.status_line;
    o["outcome_line"] = s.outcome_line;
    o["history"] = QJsonArray::fromStringList(s.history);
    // Left out when unset, so the decoder's isBool test keeps the three states: unset, true and
    // false.
    if (s.last_success) o["last_success"] = *s.last_success;
    o["paused"] = s.paused;
    o["mute_until"] = static_cast<double>(s.mute_until);
    o["resume"] = s.resume;
    o["password_for_sudo"] = s.password_for_sudo;
    o["channels_failing"] = s.channels_failing;
    o["notices"] = s.notices;
    o["not_started"] = s.not_started;
    o["maintenance_until"] = static_cast<double>(s.maintenance_until);
    o["restarts_stopped"] = s.restarts_stopped;
    return line_of(o);
}

// The "command" name comes from command_names; choice, number and on are always sent, and the
// receiver reads whichever its command uses.
QByteArray encode_command_message(const guard_command& c) {
    QJsonObject o;
    o["v"] = link_version;
    o["kind"] = "command";
    o["file"] = c.file;
    for (const auto& [k, name] : command_names) {
        if (k == c.what) o["command"] = name;
    }
    // Only start carries the connection fields; for any other command the decoder fills them with
    // empty strings.
    if (c.what == command_kind::start) {
        o["ip"] = c.fields.ip;
        o["port"] = c.fields.port;
        o["user"] = c.fields.user;
        // The password the operator typed goes to this user's own process, and only there.
        o["password"] = c.fields.password;
        o["interval"] = c.fields.interval;
    }
    o["choice"] = c.choice;
    o["number"] = static_cast<double>(c.number);
    o["on"] = c.on;
    return line_of(o);
}

// Checks run in this order: length, a JSON object, the version, a non-empty file, then the kind.
// The first check that fails sets `why` and returns nothing.
std::optional<link_message> decode_link_message(const QByteArray& line, QString* why) {
    const auto drop = [why](const QString& reason) -> std::optional<link_message> {
        if (why) *why = reason;
        return std::nullopt;
    };
    // link_lines already drops longer lines; this covers lines handed in directly.
    if (line.size() > link_longest_line) return drop(QStringLiteral("line too long"));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return drop(QStringLiteral("not a JSON object: ") + error.errorString());
    const QJsonObject o = doc.object();
    // isDouble first, so a missing version, or one written as the string "1", is refused.
    if (!o.value("v").isDouble() || o.value("v").toInt() != link_version)
        return drop(QStringLiteral("unknown version"));
    const QString file = text(o, "file");
    if (file.isEmpty()) return drop(QStringLiteral("no guard file"));
    link_message m;
    m.file = file;
    const QString kind = text(o, "kind");
    // m.what keeps its default of snapshot, so only the command case sets it.
    if (kind == QLatin1String("snapshot")) {
        guard_snapshot& s = m.snapshot;
        s.settings_file = file;
        s.fields.ip = text(o, "ip");
        s.fields.port = text(o, "port");
        s.fields.user = text(o, "user");
        s.fields.interval = text(o, "interval");
        s.busy = flag(o, "busy");
        s.service_choice = static_cast<std::int32_t>(whole(o, "service_choice"));
        s.interval_minutes = static_cast<std::int32_t>(whole(o, "interval_minutes"));
        s.next_check = whole(o, "next_check");
        s.service_name = text(o, "service_name");
        s.watched_unit = text(o, "watched_unit");
        s.check_count = static_cast<int>(whole(o, "check_count"));
        s.counting = flag(o, "counting");
        s.status_line = text(o, "status_line");
        s.outcome_line = text(o, "outcome_line");
        // Entries that are not strings become empty strings.
        for (const QJsonValue& h : o.value("history").toArray()) s.history << h.toString();
        if (o.value("last_success").isBool()) s.last_success = flag(o, "last_success");
        s.paused = flag(o, "paused");
        s.mute_until = whole(o, "mute_until");
        s.resume = flag(o, "resume");
        s.password_for_sudo = flag(o, "password_for_sudo");
        s.channels_failing = flag(o, "channels_failing");
        s.notices = text(o, "notices");
        s.not_started = text(o, "not_started");
        s.maintenance_until = whole(o, "maintenance_until");
        s.restarts_stopped = flag(o, "restarts_stopped");
        return m;
    }
    if (kind == QLatin1String("command")) {
        m.what = link_message::kind::command;
        guard_command& c = m.command;
        c.file = file;
        const QString name = text(o, "command");
        bool known = false;
        // No break is needed: the names are distinct, so at most one of them matches.
        for (const auto& [k, n] : command_names) {
            if (name == QLatin1String(n)) {
                c.what = k;
                known = true;
            }
        }
        if (!known) return drop(QStringLiteral("unknown command"));
        c.fields.ip = text(o, "ip");
        c.fields.port = text(o, "port");
        c.fields.user = text(o, "user");
        c.fields.password = text(o, "password");
        c.fields.interval = text(o, "interval");
        c.choice = static_cast<std::int32_t>(whole(o, "choice"));
        c.number = whole(o, "number");
        c.on = flag(o, "on");
        return m;
    }
    return drop(QStringLiteral("unknown kind"));
}

// Appends the bytes to what was held back, then scans for each '\n'. A line found while skipping_
// is set ends the oversized line and is discarded; a longer one is counted as dropped; any other
// is kept without its '\n'. For example, a 300 KiB line that arrives in 100 KiB pieces is cleared
// and counted once when the third piece pushes the held bytes past 256 KiB, and its line break
// only ends the skipping.
QList<QByteArray> link_lines::take(const QByteArray& bytes, int* dropped) {
    QList<QByteArray> lines;
    pending_ += bytes;
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = pending_.indexOf('\n', start);
        if (end < 0) break;
        if (skipping_) {
            skipping_ = false;
        } else if (end - start > link_longest_line) {
            if (dropped) ++*dropped;
        } else {
            lines << pending_.mid(start, end - start);
        }
        start = end + 1;
    }
    // Only the unfinished tail, after the last '\n', is kept for the next call.
    pending_.remove(0, start);
    if (pending_.size() > link_longest_line) {
        // Never held whole: the rest of it is skipped as it comes.
        if (!skipping_ && dropped) ++*dropped;
        skipping_ = true;
        pending_.clear();
    }
    return lines;
}

// The session takes the socket as its child and reads on every ready_read; a disconnect becomes
// ended(). `first` is fed at once, so any commands it holds reach on_command before the
// constructor returns.
link_session::link_session(local_socket* socket, const QByteArray& first,
                           command_handler on_command, log_handler log, QObject* parent)
    : QObject(parent), socket_(socket), on_command_(std::move(on_command)), log_(std::move(log)) {
    socket->setParent(this);
    // socket_ is a QPointer, so a socket that has already been deleted reads as null here.
    connect(socket, &local_socket::ready_read, this, [this] {
        if (socket_) feed(socket_->read_all());
    });
    connect(socket, &local_socket::disconnected, this, [this] { emit ended(); });
    feed(first);
}

bool link_session::connected() const { return socket_ && socket_->connected(); }

void link_session::send(const QByteArray& line) {
    if (!connected()) return;
    // A view that stopped reading is not kept up with at the cost of this process's memory.
    if (socket_->bytes_to_write() > link_most_unsent) {
        if (log_) log_(QStringLiteral("a view that stopped reading was let go"));
        socket_->abort();
        return;
    }
    socket_->write(line);
}

// Only command messages reach on_command_. A snapshot sent by a view, or a line that does not
// decode, is logged and skipped, and the lines after it are still handled.
void link_session::feed(const QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    int dropped = 0;
    for (const QByteArray& line : lines_.take(bytes, &dropped)) {
        QString why;
        const std::optional<link_message> m = decode_link_message(line, &why);
        if (!m || m->what != link_message::kind::command) {
            if (log_)
                log_(QStringLiteral("a view's message dropped: ") + (m ? "not a command" : why));
            continue;
        }
        if (on_command_) on_command_(m->command);
    }
    // One log line for all the oversized lines of this call, however many there were.
    if (dropped > 0 && log_) log_(QStringLiteral("a view's message dropped: line too long"));
}

link_hub::link_hub(snapshots_source all, link_session::command_handler on_command,
                   link_session::log_handler log, QObject* parent)
    : QObject(parent),
      all_(std::move(all)),
      on_command_(std::move(on_command)),
      log_(std::move(log)) {}

void link_hub::attach(local_socket* socket, const QByteArray& first) {
    // Made with nothing to feed, so the view's first commands are not handled until the snapshots
    // below have been sent.
    auto* session = new link_session(socket, QByteArray(), on_command_, log_, this);
    sessions_ << session;
    // Removed from the list at once, but deleted later, because ended() is emitted from inside the
    // session's own handling.
    connect(session, &link_session::ended, this, [this, session] {
        sessions_.removeAll(session);
        session->deleteLater();
    });
    // Every guard as it stands, before any change and before the view's first command is taken.
    for (const guard_snapshot* s : all_()) session->send(encode_snapshot_message(*s));
    session->feed(first);
}

// Encoded once, and the same bytes go to every session.
void link_hub::broadcast(const guard_snapshot& snapshot) {
    const QByteArray line = encode_snapshot_message(snapshot);
    // A copy: a session let go inside send() leaves sessions_ at once.
    const QList<QPointer<link_session>> sessions = sessions_;
    // Sessions deleted since the copy was taken read as null and are passed over.
    for (const QPointer<link_session>& s : sessions) {
        if (s) s->send(line);
    }
}

link_client::link_client(QObject* parent) : QObject(parent) {}

link_client::~link_client() = default;

// Makes a fresh socket, owned by this object, on each call. A failed connect leaves it
// unconnected, so connected() stays false.
bool link_client::attach(const QString& dir, QString* why, int wait_ms) {
    socket_ = new local_socket(this);
    if (!socket_->connect_to(handover_socket_path(dir), wait_ms)) {
        if (why) *why = socket_->error_text();
        return false;
    }
    // The hand-over's request shape: the word, a zero byte, an empty path and a zero byte.
    socket_->write(QByteArray("attach") + '\0' + '\0');
    connect(socket_, &local_socket::ready_read, this, [this] { read(); });
    connect(socket_, &local_socket::disconnected, this, [this] {
        // std::exchange makes lost() fire only on the first disconnect.
        if (!std::exchange(lost_said_, true)) emit lost();
    });
    return true;
}

bool link_client::connected() const { return socket_ != nullptr && socket_->connected(); }

void link_client::send(const guard_command& command) {
    if (connected()) socket_->write(encode_command_message(command));
}

// The returned pointer points into latest_, so it may not outlive the arrival of a new guard's
// snapshot, which appends to the list.
const guard_snapshot* link_client::latest(const QString& file) const {
    for (const guard_snapshot& s : latest_) {
        if (same_settings_file(s.settings_file, file)) return &s;
    }
    return nullptr;
}

// Each snapshot line replaces the stored entry whose settings_file string is equal, or is appended
// when there is none; snapshot_arrived fires in both cases. Any other message goes to stderr, and
// reading goes on.
void link_client::read() {
    int dropped = 0;
    for (const QByteArray& line : lines_.take(socket_->read_all(), &dropped)) {
        QString why;
        const std::optional<link_message> m = decode_link_message(line, &why);
        if (!m || m->what != link_message::kind::snapshot) {
            std::fprintf(stderr, "vorn-guard: a message from the service dropped: %s\n",
                         (m ? QStringLiteral("not a snapshot") : why).toLocal8Bit().constData());
            continue;
        }
        bool replaced = false;
        for (guard_snapshot& s : latest_) {
            if (s.settings_file == m->snapshot.settings_file) {
                s = m->snapshot;
                replaced = true;
            }
        }
        if (!replaced) latest_ << m->snapshot;
        emit snapshot_arrived(m->snapshot);
    }
    if (dropped > 0)
        std::fputs("vorn-guard: a message from the service dropped: line too long\n", stderr);
}

}  // namespace vorn
