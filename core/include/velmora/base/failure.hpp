// The one exception of the core: a state that correct use cannot produce. Expected failures are
// results (see error.hpp); this is caught only at the binding boundary.
#pragma once

#include <stdexcept>

namespace velmora {

class InternalError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace velmora
