#pragma once
// The consoles' lock of a company, shared by every console process on the
// consoles' Redis. A change that first tests the company's accounts (its
// account quota, its one administrator) holds it from the test until the
// change is stored, so two such requests for one company, on one console or
// on two, run one after the other and the second tests what the first
// stored: the user creations and moves into the company, the blacklist
// removals, the changes that give a user company_role 3, and the company
// edit that sets its account quota or its administrator.
#include <memory>
#include <string>
#include <vector>

#include "utils/utils/lock/redis_lock.h"
#include "utils/utils/status/status.h"

namespace tarni::admin::console {

class CompanyLocks {
 public:
  // Locks every company of `company_ids` (empty ids are skipped, repeated
  // ones taken once), in id order, so two holders never wait on each other.
  // Waits up to about 30 s for each; kLockBusy when a lock stays taken, or
  // the Redis error. Renewed while held; released when the object goes.
  static utils::Result<std::unique_ptr<CompanyLocks>> Take(const std::vector<std::string>& company_ids);
  ~CompanyLocks();
  CompanyLocks(const CompanyLocks&) = delete;
  CompanyLocks& operator=(const CompanyLocks&) = delete;

 private:
  struct Held;
  explicit CompanyLocks(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

}  // namespace tarni::admin::console
