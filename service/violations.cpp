/*
 * Gives each violation kind a fixed row with its name and lenient flag, and keeps atomic counts of
 * violations by kind, per partition and since the start. KINDS and FIELDS are both indexed by the
 * enumeration's numeric value, which lets describe(), total() and operator[] share that one
 * ordering. A violation_counters object makes all its buckets at construction, with bucket 0 for
 * requests of no known partition. count() bumps the partition's bucket and a separate since-start
 * array; reset() clears only the buckets, so since_start() keeps what a run is judged by.
 */
#include "service/violations.h"

namespace service {
namespace {

// In the order of the enumeration.
constexpr std::array<violation_kind_t, VIOLATION_KINDS> KINDS = {{
    {violation::unknown_token, "unknown_tokens", false},
    {violation::tag_failure, "tag_failures", false},
    {violation::expired_request, "expired_requests", false},
    {violation::sequence_reuse, "sequence_reuses", false},
    {violation::saved_context_sequence, "saved_context_sequences", false},
    {violation::context_reuse, "context_reuses", false},
    {violation::context_mismatch, "context_mismatches", false},
    {violation::unrouted_request, "unrouted_requests", true},
    {violation::unissued_app_id, "unissued_app_ids", true},
    {violation::iv_reuse, "iv_reuses", false},
    {violation::open_request_field, "open_request_fields", true},
    {violation::header_mismatch, "header_mismatches", true},
}};

// Holds only if every row's kind equals its position, which is what lets describe() index KINDS by
// the enumeration's value: iv_reuse is 9 and must sit in row 9.
constexpr bool in_order() {
    for (std::size_t i = 0; i < KINDS.size(); ++i) {
        if (static_cast<std::size_t>(KINDS[i].kind) != i) {
            return false;
        }
    }
    return true;
}
static_assert(in_order());

// Pointers to the count fields, in enumeration order. total() and both operator[] use them to
// reach a field by the kind's number without a switch.
constexpr std::uint64_t violation_counts_t::*FIELDS[VIOLATION_KINDS] = {
    &violation_counts_t::unknown_tokens,          &violation_counts_t::tag_failures,
    &violation_counts_t::expired_requests,        &violation_counts_t::sequence_reuses,
    &violation_counts_t::saved_context_sequences, &violation_counts_t::context_reuses,
    &violation_counts_t::context_mismatches,      &violation_counts_t::unrouted_requests,
    &violation_counts_t::unissued_app_ids,        &violation_counts_t::iv_reuses,
    &violation_counts_t::open_request_fields,     &violation_counts_t::header_mismatches,
};

// The enumeration's underlying value is the row. Only the twelve enumerators have one.
std::size_t index_of(violation kind) {
    return static_cast<std::size_t>(kind);
}

}  // namespace

std::uint64_t violation_counts_t::total() const {
    std::uint64_t sum = 0;
    for (auto field : FIELDS) {
        sum += this->*field;
    }
    return sum;
}

// Returns a reference, so snapshot() can add into a field in place.
std::uint64_t& violation_counts_t::operator[](violation kind) {
    return this->*FIELDS[index_of(kind)];
}

std::uint64_t violation_counts_t::operator[](violation kind) const {
    return this->*FIELDS[index_of(kind)];
}

const std::array<violation_kind_t, VIOLATION_KINDS>& violation_kinds() {
    return KINDS;
}

// at() throws std::out_of_range for a value with no row instead of reading past the table.
const violation_kind_t& describe(violation kind) {
    return KINDS.at(index_of(kind));
}

// Bucket 0 is made first, so bucket() can always fall back to it. Because of try_emplace, a
// repeated serial, or 0 in the list, keeps the bucket already there.
violation_counters::violation_counters(const std::vector<std::uint64_t>& partitions) {
    buckets_.emplace(0, std::make_unique<bucket_t>());
    for (auto serial : partitions) {
        buckets_.try_emplace(serial, std::make_unique<bucket_t>());
    }
}

// A serial with no bucket is counted as no partition. at(0) cannot throw, since the constructor
// always inserts bucket 0.
violation_counters::bucket_t& violation_counters::bucket(std::uint64_t partition) {
    auto it = buckets_.find(partition);
    return *(it == buckets_.end() ? buckets_.at(0) : it->second);
}

const violation_counters::bucket_t& violation_counters::bucket(std::uint64_t partition) const {
    auto it = buckets_.find(partition);
    return *(it == buckets_.end() ? buckets_.at(0) : it->second);
}

// Two separate increments, so a reader between them can see one without the other.
void violation_counters::count(violation kind, std::uint64_t partition) {
    ++bucket(partition)[index_of(kind)];
    ++since_start_[index_of(kind)];
}

// Each kind is loaded on its own, so counts made during the copy may appear in some fields and not
// in others.
violation_counts_t violation_counters::since_start() const {
    violation_counts_t counts;
    for (const auto& kind : KINDS) {
        counts[kind.kind] = since_start_[index_of(kind.kind)].load();
    }
    return counts;
}

// Sums every bucket, bucket 0 included. Two tag failures in partition 5 plus one with no partition
// give tag_failures 3.
violation_counts_t violation_counters::snapshot() const {
    violation_counts_t counts;
    for (const auto& [serial, bucket] : buckets_) {
        for (const auto& kind : KINDS) {
            counts[kind.kind] += (*bucket)[index_of(kind.kind)].load();
        }
    }
    return counts;
}

violation_counts_t violation_counters::snapshot(std::uint64_t partition) const {
    violation_counts_t counts;
    const auto& counted = bucket(partition);
    for (const auto& kind : KINDS) {
        counts[kind.kind] = counted[index_of(kind.kind)].load();
    }
    return counts;
}

// since_start_ is left alone, so since_start() still reports what this clears.
void violation_counters::reset() {
    for (auto& [serial, bucket] : buckets_) {
        for (auto& counter : *bucket) {
            counter.store(0);
        }
    }
}

// An unknown serial clears bucket 0, the same bucket that snapshot(partition) reports for it.
void violation_counters::reset(std::uint64_t partition) {
    for (auto& counter : bucket(partition)) {
        counter.store(0);
    }
}

}  // namespace service
