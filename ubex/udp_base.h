// What the UDP back end takes from the library's base: the public interface,
// storage operations, ciphers, bitmap, I/O buffer and helpers.
#pragma once

#include "ubex/bitmap.h"
#include "ubex/encryption.h"
#include "ubex/iobuffer.h"
#include "ubex/ubex.h"
#include "ubex/util.h"
