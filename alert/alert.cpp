#include "alert/alert.h"

#include <array>
#include <utility>

namespace vorn {
namespace {

constexpr std::array<std::pair<alert_kind, std::string_view>, 4> names{{
    {alert_kind::failure, "failure"},
    {alert_kind::recovery, "recovery"},
    {alert_kind::reminder, "reminder"},
    {alert_kind::test, "test"},
}};

}  // namespace

std::string_view kind_name(alert_kind kind) {
    for (const auto& [k, name] : names) {
        if (k == kind) return name;
    }
    return "failure";
}

std::optional<alert_kind> kind_from_name(std::string_view name) {
    for (const auto& [k, n] : names) {
        if (n == name) return k;
    }
    return std::nullopt;
}

}  // namespace vorn
