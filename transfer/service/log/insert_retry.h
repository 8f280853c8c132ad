#pragma once
// The log writers' insert of one row: tried again a few times when it fails
// (a server restart, a lock wait or a lost connection passes), each failure
// logged at error level. A duplicate key on a later attempt means an
// earlier attempt was stored after all (its answer was lost), so the row
// counts as written.
//
//   utils::Status st = logwrite::InsertWithRetry("log_task " + row.task_id,
//                                                [&] { return row.Insert(store, store.db()); });
//   if (!st.ok()) ...   // the row is lost; the caller's writer logs st once
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "transfer/models/store.h"
#include "utils/utils/status/status.h"
#include "utils/utils/log/log.h"

namespace tarni::transfer::logwrite {

struct RetryPolicy {
  int attempts = 3;
  std::chrono::milliseconds delay{200};  // doubles after each failed attempt
};

// The final outcome: the database's own error (its kind and code), or
// kInvalidArgument for a row the model refused, its message naming the row
// and the attempts ("... insert failed after 3 attempts, row lost: ...").
// The final failure is not logged here: the writer that called this logs
// its write function's error once.
inline utils::Status InsertWithRetry(const std::string& what, const std::function<utils::Status()>& insert,
                                     RetryPolicy policy = {}) {
  auto delay = policy.delay;
  utils::Status st;
  for (int attempt = 1; attempt <= policy.attempts || attempt == 1; ++attempt) {
    st = insert();
    if (st.ok()) return {};
    const auto& e = st.error();
    if (attempt > 1 && e.kind == utils::ErrorKind::kDuplicate) return {};
    if (attempt >= policy.attempts) {
      utils::Error last = e;
      last.message = what + " insert failed after " + std::to_string(attempt) + " attempts, row lost: " + e.message;
      return last;
    }
    TLOGF_ERROR("%s insert failed (attempt %d of %d), trying again: %s", what.c_str(), attempt, policy.attempts,
                e.message.c_str());
    std::this_thread::sleep_for(delay);
    delay *= 2;
  }
  return st;
}

}  // namespace tarni::transfer::logwrite
