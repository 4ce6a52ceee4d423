#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::history {

// One CSV field as RFC 4180 writes it: quoted when it holds a comma, a double quote, CR or LF
// (or starts or ends with a blank, which some readers trim), with its double quotes doubled.
std::string csv_field(std::string_view text);

// One record: the fields joined by commas, ended by CRLF.
std::string csv_row(const std::vector<std::string>& fields);

// A text as a spreadsheet cell that stays text: one starting with = + - @ (or a tab or CR, which
// some programs skip before looking) gets a leading apostrophe, so a spreadsheet that opens the
// file never takes outside words for a formula.
std::string spreadsheet_text(std::string_view text);

}  // namespace vorn::history
