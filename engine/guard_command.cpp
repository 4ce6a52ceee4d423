/*
 * Turns a command from another process into calls on the guard_object that runs it, and returns
 * empty text on success or a short reason on failure.
 */
#include "engine/guard_command.h"

#include "engine/guard_object.h"

namespace vorn {

QString apply_guard_command(guard_object& guard, const guard_command& c) {
    using kind = guard_command::kind;
    switch (c.what) {
        case kind::open:
        case kind::reload:
            // The process's registry opens and reads files; the guard has nothing to do.
            return QString();
        case kind::start: {
            // An empty password means the view never held it, so the guard's own password is kept.
            settings_fields fields = c.fields;
            // A view never holds the password it did not type: the guard keeps its own.
            if (fields.password.isEmpty()) fields.password = guard.snapshot().fields.password;
            guard.set_fields(fields);
            guard.load_secrets();
            // Choice 0 keeps the service already chosen.
            if (c.choice != 0) guard.choose_service(c.choice);
            // The fields and secrets are already applied when a bad interval is refused. The upper
            // bound makes the value fit the 32-bit minutes arm takes.
            if (c.number < 1 || c.number > 0x7fffffff) return QStringLiteral("bad interval");
            guard.arm(c.choice, static_cast<std::int32_t>(c.number));
            // arm can return without arming, for example with no service and no unit, and a
            // next_check still at 0 is how that shows.
            return guard.snapshot().next_check != 0 ? QString()
                                                    : QStringLiteral("the guard was not armed");
        }
        case kind::postpone:
            return guard.postpone(c.number) ? QString() : QStringLiteral("not armed");
        case kind::stop_countdown:
            guard.stop_countdown();
            return QString();
        case kind::check_now:
            return guard.check_now() ? QString() : QStringLiteral("no check can start now");
        case kind::restart_now:
            return guard.restart_now() ? QString() : QStringLiteral("no restart can start now");
        case kind::maintain:
            // 0 is allowed and ends the maintenance.
            if (c.number < 0 || c.number > 0x7fffffff) return QStringLiteral("bad length");
            return guard.maintain_for(static_cast<int>(c.number));
        case kind::mute:
            guard.mute_until(c.number);
            return QString();
        case kind::resume:
            guard.set_resume(c.on);
            return QString();
        case kind::sudo_password:
            guard.set_password_for_sudo(c.on);
            return QString();
    }
    // Reached only for a kind value outside the listed enumerators.
    return QStringLiteral("unknown command");
}

}  // namespace vorn
