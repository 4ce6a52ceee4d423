// parse_unit_evidence reads what a server printed for systemctl status and journalctl: any bytes
// at all. Property: what comes back is bounded and fit to show on a line, whatever came in.

#include "fuzz/fuzz_check.h"
#include "guard/watch.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

bool shows_on_one_line(const std::string& line) {
    for (const char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

void check_lines(const std::vector<std::string>& lines, std::size_t most) {
    VORN_FUZZ_CHECK(lines.size() <= most, "no more lines than the bound");
    for (const std::string& line : lines) {
        VORN_FUZZ_CHECK(!line.empty(), "blank lines are dropped");
        VORN_FUZZ_CHECK(line.size() <= vorn::evidence_line_bytes, "each line within its bytes");
        VORN_FUZZ_CHECK(shows_on_one_line(line), "no control byte survives");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const vorn::unit_evidence e = vorn::parse_unit_evidence(text);
    check_lines(e.status_lines, vorn::evidence_status_lines);
    check_lines(e.journal_lines, vorn::evidence_journal_lines);
    // Nothing before the first marker counts.
    if (text.find("vorn-evidence-") == std::string::npos) {
        VORN_FUZZ_CHECK(e.empty(), "without a marker there is no evidence");
    }
    return 0;
}
