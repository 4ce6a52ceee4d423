/*
 * Writes CSV text. csv_field quotes a field only when it must and doubles its quotes, csv_row
 * joins fields into one CRLF-ended record, and spreadsheet_text puts an apostrophe before a risky
 * first character so the cell stays text.
 */
#include "history/csv.h"

namespace vorn::history {

std::string csv_field(std::string_view text) {
    const bool quoted = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                        (!text.empty() && (text.front() == ' ' || text.back() == ' ' ||
                                           text.front() == '\t' || text.back() == '\t'));
    if (!quoted) return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        // Each double quote is written twice inside the quotes, so a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string spreadsheet_text(std::string_view text) {
    if (!text.empty() &&
        std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
        return "'" + std::string(text);
    }
    return std::string(text);
}

std::string csv_row(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        out += csv_field(fields[i]);
    }
    out += "\r\n";
    return out;
}

}  // namespace vorn::history
