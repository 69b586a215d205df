// Annotations sorted into the records of a file being written: the per-record lists that the
// writer's bulk calls take.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "velmora/format/tal.hpp"

namespace velmora {

// The record an onset falls into among `records` of `record_duration` seconds, clamped.
std::uint64_t record_for_onset(double onset, double record_duration, std::uint64_t records);

// Annotations sorted into the records that hold their onsets (clamped to the first and last),
// in their given order within a record: the lists that EdfWriter::write_records takes.
// Thread rules: one owner.
class AnnotationsByRecord {
  public:
    AnnotationsByRecord(std::span<const Annotation> annotations, double record_duration,
                        std::uint64_t records);
    // The lists of records [first, first + count), one per record, into `lists`; they stay
    // valid while this object lives. Calls must come in record order.
    void lists(std::uint64_t first, std::uint64_t count,
               std::vector<std::span<const Annotation>>& lists);

  private:
    std::vector<Annotation> sorted_;
    std::vector<std::uint64_t> records_;  // the record of each of sorted_
    std::size_t next_ = 0;
};

}  // namespace velmora
