#pragma once
// The common status form, as the archive programs spell it.
#include "utils/utils/status/status.h"

namespace tarni::archive {
using utils::Error;
using utils::ErrorKind;
using utils::Result;
using utils::Status;
}  // namespace tarni::archive
