#pragma once

// The one read-modify-write of a settings file (conf.ini or NAME.ini). The window's five fields,
// the guard keys and the alert channels' sections all change the file through it, so every one
// of them keeps what the file promises the operator: keys nobody edited come back byte for byte,
// and so do comments, other sections, a zero byte (read as a line break), a byte order mark
// (also before a first key whose name starts with its bytes), CRLF line ends, the owner, group
// and mode; a file that could not be read, is too large or lies behind another user's link is
// never rewritten. QtCore only.

#include "engine/settings_file.h"

#include <QByteArray>
#include <QString>

#include <SimpleIni.h>

#include <string>
#include <vector>

namespace vorn {

// A settings file as read for parsing.
struct settings_text {
    using state = settings_file_bytes::state;
    state status = state::missing;
    QByteArray bytes;  // the file, each zero byte turned into a line break
    qint64 size = 0;
    QString why;
    bool crlf = false;  // its lines end in CR LF
    bool bom = false;   // it starts with a UTF-8 byte order mark
};

// Reads `path` (at most largest_settings_file bytes, never through another user's link).
settings_text read_settings_text(const QString& path);

// Why a file in this state is left as it is, or empty when it may be rewritten.
QString settings_kept_reason(const QString& path, const settings_text& text);

// Why there is no settings file to write: no path (no user config directory).
QString no_settings_place_reason();

// `ini` set up as every reader and the rewrite use it, holding the keys of `text` (none when it
// was not read): values raw, one key per name (the last wins), no multi-line values.
void parse_settings_text(const settings_text& text, CSimpleIniA& ini);

// What one save changes, applied in the order given; everything else stays as it is. Values are
// the raw bytes to store; a caller quotes or escapes them as its own reader expects.
class settings_edits {
  public:
    settings_edits& set(std::string section, std::string key, QByteArray value);
    settings_edits& remove(std::string section, std::string key);
    settings_edits& remove_section(std::string section);
    // Every section whose name starts with `prefix`, letter case aside as section names go.
    settings_edits& remove_sections_starting(std::string prefix);
    bool empty() const { return edits_.empty(); }

    struct edit {
        enum class kind { set, remove_key, remove_section, remove_sections_starting };
        kind what;
        std::string section;
        std::string key;
        QByteArray value;
    };
    const std::vector<edit>& edits() const { return edits_; }

  private:
    std::vector<edit> edits_;
};

// Reads the file at `path` as it is at this moment, applies `edits` and replaces it through
// replace_settings_bytes. `rewrite_refusal` is why the file was found unfit to rewrite when it was
// loaded (then nothing is written and that is the answer), or empty. No edits write nothing.
// Gives why it failed, or empty.
QString rewrite_settings(const QString& path, const QString& rewrite_refusal,
                         const settings_edits& edits);

}  // namespace vorn
