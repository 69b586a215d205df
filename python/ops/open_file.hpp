// The object of an open file as both EdfFile classes hold it; their members are in
// ops/file_members.hpp.
#pragma once

#include <optional>

#include "support/holds.hpp"
#include "velmora/facade/file.hpp"

namespace velmora::py::ops {

struct FileObject {
    explicit FileObject(EdfFile f) : file(std::move(f)) {}
    Holds holds;
    std::optional<EdfFile> file;  // empty once closed
};

}  // namespace velmora::py::ops
