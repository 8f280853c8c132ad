#include "utils/utils/pool/worker_pool.h"

namespace tarni::utils::pool {

const Error ErrBusy("Pool: busy");
const Error ErrBadConn("Pool: bad connection");
const Error ErrClosed("Pool: closed");

}  // namespace tarni::utils::pool
