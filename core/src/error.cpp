#include "velmora/error.hpp"
