#pragma once
// A failed manager call in the console's error form, carrying the kind of
// the manager's answer: its bad request (errno 158) is the console's 400/107,
// an absent record answered 404 is 404/108, its failure without a number of
// its own (182, its stores' failures) is 500/151; every other refusal passes
// on as the manager gave it (status and errno; the console's text for that
// errno when the manager sent none). A call that got no answer (no
// connection, time-out, undecodable answer) is 500/100 with the failure's text.
#include <cstdint>

#include "admin_common/console/errors.h"
#include "admin_common/infras/rpc/rpc.h"

namespace tarni::admin::console {

// The manager's numbers that say only what kind of failure it was.
inline constexpr int64_t kManagerBadParam = 158;
inline constexpr int64_t kManagerFailure = 182;

// The console error of a manager refusal (status, errno, errmsg).
ConsoleError ManagerRefusal(const ErrorTable& errors, int http, int64_t code, const std::string& reason);

template <class T, class E>
ConsoleError ManagerError(const ErrorTable& errors, const rpc::Outcome<T, E>& o) {
  if (o.rpc) return ManagerRefusal(errors, o.rpc->http_code, o.rpc->code, o.rpc->reason);
  return errors(kInternal).With(o.failure ? o.failure->message : "");
}

}  // namespace tarni::admin::console
