#include "guard/start_spread.h"

#include <algorithm>
#include <numeric>
#include <set>

namespace vorn {
namespace {

// FNV-1a: the same on every machine and every run, unlike std::hash.
std::uint64_t stable_hash(const std::string& text) {
    std::uint64_t h = 14695981039346656037ULL;
    for (const unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace

std::vector<std::int64_t> spread_first_checks(const std::vector<spread_guard>& guards) {
    std::vector<std::size_t> order(guards.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&guards](std::size_t a, std::size_t b) {
        if (guards[a].login != guards[b].login) return guards[a].login < guards[b].login;
        if (guards[a].file != guards[b].file) return guards[a].file < guards[b].file;
        return a < b;
    });
    std::vector<std::int64_t> seconds(guards.size(), 1);
    std::set<std::int64_t> taken;
    std::uint64_t rank = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const spread_guard& g = guards[order[k]];
        rank = k > 0 && guards[order[k - 1]].login == g.login ? rank + 1 : 0;
        const auto interval = static_cast<std::uint64_t>(std::max<std::int64_t>(1, g.interval_s));
        const auto preferred =
            static_cast<std::int64_t>((stable_hash(g.login) + rank) % interval) + 1;
        std::int64_t s = preferred;
        // The next free second after it, round the interval; all taken, the preferred one.
        std::uint64_t tries = 0;
        while (taken.count(s) != 0 && ++tries < interval) {
            s = s % static_cast<std::int64_t>(interval) + 1;
        }
        if (taken.count(s) != 0) s = preferred;
        taken.insert(s);
        seconds[order[k]] = s;
    }
    return seconds;
}

}  // namespace vorn
