#include "wire/node/jobs.h"

// The job records are header-only; this unit gives the library an object.
namespace tarni::node::msg {}
