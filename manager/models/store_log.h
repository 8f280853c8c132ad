#pragma once
// The activity log: rows written behind the request by one writer over a
// bounded queue (part of the manager's Store; see store.h).
#include <memory>

#include "manager/models/store_base.h"
#include "utils/utils/thread/bounded_writer.h"

namespace tarni::manager {

class ActivityLogStore : public virtual StoreBase {
 public:
  // Queues the row for the activity-log writer; an error when it was
  // refused (queue full or closed: counted and logged).
  Status SaveLog(const LogOp& entry);
  void DrainLog();
  utils::thread::BoundedWriter<LogOp>::Counts LogCounts() const;

 protected:
  ActivityLogStore() = default;
  Status InsertLog(const LogOp& entry);
  std::unique_ptr<utils::thread::BoundedWriter<LogOp>> log_writer_;
};

}  // namespace tarni::manager
