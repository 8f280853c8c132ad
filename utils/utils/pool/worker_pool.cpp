/*
 * Builds the two errors a pool returns when it refuses an item.
 */
#include "utils/utils/pool/worker_pool.h"

namespace tarni::utils::pool {

Error BusyError() { return Error::Make(ErrorKind::kPoolExhausted, "Pool: busy"); }
Error ClosedError() { return Error::Make(ErrorKind::kClosed, "Pool: closed"); }

}  // namespace tarni::utils::pool
