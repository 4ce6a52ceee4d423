#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::history {

// Login latencies of one guard's day, kept as counts per bucket so the day's summary can be
// brought up to date with each cycle without reading the day's cycles again. Below 64 ms every
// millisecond has a bucket of its own; above, each power of two is split into 16 buckets, so a
// percentile is off by less than 1/16 of its value (and never above the day's maximum).
class latency_histogram {
  public:
    void add(std::int64_t ms);

    std::int64_t count() const { return count_; }
    std::optional<std::int64_t> max() const { return max_; }
    // The nearest-rank percentile (p in 1..100): the smallest value at or below which p % of
    // the values lie, as the upper end of its bucket.
    std::optional<std::int64_t> percentile(int p) const;

    // Bytes for the database, and back; a damaged blob reads as an empty histogram.
    std::string encode() const;
    static latency_histogram decode(std::string_view bytes);

    // The bucket of a value and the largest value in a bucket.
    static std::uint32_t bucket_of(std::int64_t ms);
    static std::int64_t bucket_top(std::uint32_t bucket);

  private:
    std::map<std::uint32_t, std::int64_t> counts_;  // non-empty buckets only
    std::int64_t count_ = 0;
    std::optional<std::int64_t> max_;
};

}  // namespace vorn::history
