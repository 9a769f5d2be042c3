/*
 * Keeps request records in a deque, oldest first, under one mutex, with ids handed out in append
 * order so the deque stays sorted by id. append charges each record's footprint to held_ and trims
 * from the front until both the record count and the byte budget hold. Both clear overloads give
 * the bytes back, and snapshot copies the records after an id, optionally of one partition, up to
 * a limit.
 */
#include "service/request_log.h"

#include <algorithm>

namespace service {

std::size_t request_log::footprint(const request_record_t& record) {
    std::size_t size = sizeof(request_record_t) + record.method.size() + record.target.size() +
                       record.command_bytes.size() + record.violation.size();
    for (const auto& [name, value] : record.headers) {
        size += sizeof(header_list_t::value_type) + name.size() + value.size();
    }
    return size;
}

void request_log::append(request_record_t record) {
    // Computed before the lock is taken, since it reads only the caller's record.
    const std::size_t size = footprint(record);
    std::lock_guard lock(mutex_);
    record.id = next_id_++;
    held_ += size;
    records_.push_back(std::move(record));
    // The new record itself may go: one larger than the whole budget empties the deque and leaves
    // held_ at 0.
    while (!records_.empty() && (records_.size() > capacity_ || held_ > budget_)) {
        held_ -= footprint(records_.front());
        records_.pop_front();
    }
}

std::vector<request_record_t> request_log::snapshot(const record_filter_t& filter) const {
    std::lock_guard lock(mutex_);
    // Ids rise along the deque, so the first record after `since` is found by bisection.
    auto it = std::upper_bound(
        records_.begin(), records_.end(), filter.since,
        [](std::uint64_t since, const request_record_t& record) { return since < record.id; });
    std::vector<request_record_t> out;
    for (; it != records_.end(); ++it) {
        // The limit counts records returned, not scanned, so records of other partitions do not
        // use it up; a limit of 0 returns nothing.
        if (filter.limit && out.size() >= *filter.limit) {
            break;
        }
        if (!filter.partition || it->partition == *filter.partition) {
            out.push_back(*it);
        }
    }
    return out;
}

void request_log::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
    held_ = 0;
}

void request_log::clear(std::uint64_t partition) {
    std::lock_guard lock(mutex_);
    // Erasing keeps the remaining records in id order, which snapshot's bisection relies on.
    std::erase_if(records_, [&](const request_record_t& record) {
        if (record.partition != partition) {
            return false;
        }
        held_ -= footprint(record);
        return true;
    });
}

std::size_t request_log::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

std::size_t request_log::bytes_held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

}  // namespace service
