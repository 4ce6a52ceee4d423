#pragma once

// Texts the window puts on the desktop (footer, tool tip, notification, message box), made from
// ours or from what a server or the SSH library said.

#include "guard/cycle_log.h"

#include <QString>

#include <string>
#include <string_view>

namespace vorn {

// Our own UTF-8 text as it is.
QString text_of(const std::string& utf8);

// A text that may quote a server or the SSH library: shown on one line the way the log shows it,
// so no byte of theirs can start a line, reorder one, ring a bell or end the text early, and cut
// where a log line would be.
QString shown(std::string_view utf8);

// One of our own texts of several lines (notices, messages quoting a path or a file error): each
// line shown as above.
QString shown_lines(const QString& text);

// What the operator is told when the log at `log_path` was left alone (it belongs to another
// user, is not a regular file, or is a link), and what to do; empty when it was not refused.
QString log_refusal_notice(const QString& log_path, const cycle_log::refusal& refused);

}  // namespace vorn
