// Invariants that more than one fuzz target checks.
#pragma once

#include "velmora/format/header.hpp"
#include "velmora/format/record.hpp"

namespace velmora::fuzz {

// Runs the annotation scan over `file` as opening it would, and checks what every finished index
// promises: one onset per record present, progress at the last record, annotations in onset order
// with UTF-8 text. The header must carry annotation bytes (has_annotation_bytes).
void scan_and_check(Bytes file, const EdfHeader& header, const RecordLayout& layout);

}  // namespace velmora::fuzz
