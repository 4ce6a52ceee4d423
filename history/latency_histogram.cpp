/*
 * Keeps login latencies as counts per bucket and turns them into bytes for a day's row. bucket_of
 * and bucket_top map a value to its bucket and back; add and percentile build on them, and encode
 * writes the maximum followed by bucket and count pairs as varints, which decode reads back.
 */
#include "history/latency_histogram.h"

#include <algorithm>
#include <bit>

namespace vorn::history {

namespace {

constexpr int exact_bits = 6;  // values below 64 have buckets of their own
constexpr int sub_bits = 4;    // 16 buckets per power of two above

// Seven bits per byte, low bits first, the high bit set on every byte but the last; 300 gives the
// bytes 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

bool get_varint(std::string_view& in, std::uint64_t& v) {
    v = 0;
    // At most ten bytes are read; input that ends mid-number, or a tenth byte with its high bit
    // set, fails.
    for (int shift = 0; shift < 64; shift += 7) {
        if (in.empty()) return false;
        const auto byte = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        v |= std::uint64_t{byte & 0x7fu} << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

}  // namespace

// Negative values count as 0. E.g. 100 ms: bit_width is 7 so top is 6, sub is (100 >> 2) & 15 = 9,
// and the bucket is 64 + 0 * 16 + 9 = 73.
std::uint32_t latency_histogram::bucket_of(std::int64_t ms) {
    const auto v = static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0));
    if (v < (1u << exact_bits)) return static_cast<std::uint32_t>(v);
    const int top = std::bit_width(v) - 1;  // >= exact_bits
    const auto sub = static_cast<std::uint32_t>((v >> (top - sub_bits)) & ((1u << sub_bits) - 1));
    return (1u << exact_bits) + static_cast<std::uint32_t>(top - exact_bits) * (1u << sub_bits) +
           sub;
}

// Bucket 73: rest 9, top 6, sub 9, low is 64 | 36 = 100, and adding 4 - 1 gives 103, the largest
// value bucket_of puts in bucket 73. From top 62 on the top is taken as INT64_MAX.
std::int64_t latency_histogram::bucket_top(std::uint32_t bucket) {
    if (bucket < (1u << exact_bits)) return bucket;
    const std::uint32_t rest = bucket - (1u << exact_bits);
    const int top = static_cast<int>(rest >> sub_bits) + exact_bits;
    if (top >= 62) return INT64_MAX;
    const std::uint64_t sub = rest & ((1u << sub_bits) - 1);
    const std::uint64_t low = (std::uint64_t{1} << top) | (sub << (top - sub_bits));
    return static_cast<std::int64_t>(low + (std::uint64_t{1} << (top - sub_bits)) - 1);
}

void latency_histogram::add(std::int64_t ms) {
    ms = std::max<std::int64_t>(ms, 0);
    ++counts_[bucket_of(ms)];
    ++count_;
    max_ = std::max(max_.value_or(0), ms);
}

std::optional<std::int64_t> latency_histogram::percentile(int p) const {
    if (count_ == 0) return std::nullopt;
    p = std::clamp(p, 1, 100);
    // Nearest rank: ceil(p / 100 * n), counted from 1.
    const std::int64_t rank = (count_ * p + 99) / 100;
    std::int64_t seen = 0;
    for (const auto& [bucket, n] : counts_) {
        seen += n;
        // Capped by the maximum, since a bucket's top can lie above every value in it.
        if (seen >= rank) return std::min(bucket_top(bucket), *max_);
    }
    return max_;
}

std::string latency_histogram::encode() const {
    std::string out;
    put_varint(out, static_cast<std::uint64_t>(max_.value_or(0)));
    for (const auto& [bucket, n] : counts_) {
        put_varint(out, bucket);
        put_varint(out, static_cast<std::uint64_t>(n));
    }
    return out;
}

latency_histogram latency_histogram::decode(std::string_view bytes) {
    latency_histogram h;
    std::uint64_t max = 0;
    if (bytes.empty() || !get_varint(bytes, max)) return h;
    while (!bytes.empty()) {
        std::uint64_t bucket = 0, n = 0;
        // Any bad varint, bucket or count drops the whole blob to an empty histogram rather than
        // keeping a partial one.
        if (!get_varint(bytes, bucket) || !get_varint(bytes, n) || bucket > 0xffff ||
            n > (std::uint64_t{1} << 40)) {
            return latency_histogram();
        }
        h.counts_[static_cast<std::uint32_t>(bucket)] += static_cast<std::int64_t>(n);
        h.count_ += static_cast<std::int64_t>(n);
    }
    if (h.count_ > 0) h.max_ = static_cast<std::int64_t>(max);
    return h;
}

}  // namespace vorn::history
