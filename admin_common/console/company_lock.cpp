#include "admin_common/console/company_lock.h"

#include <chrono>
#include <set>

#include "utils/appkit/cache/cache.h"
#include "utils/utils/log/log.h"
#include "utils/utils/thread/periodic.h"

namespace tarni::admin::console {

namespace {

using namespace std::chrono_literals;

// Short pauses between tries: a holder keeps the lock for a few
// milliseconds (a count and a manager call), and waiters should follow
// each other closely. 1500 tries 20 ms apart wait about 30 s.
// A Redis failure answers the console's caller at once (500).
const utils::lock::MutexOptions kOptions{
    .tries = 1500, .retry_delay = 20ms, .expiry = 10000ms, .stop_on_store_error = true};
// A held lock is renewed this often, well inside its expiry, so a change
// that takes long (several manager calls) keeps it.
constexpr auto kRenewEvery = 3s;

std::string Key(const std::string& company_id) { return "company-accounts-lock-" + company_id; }

}  // namespace

struct CompanyLocks::Held {
  std::vector<std::unique_ptr<utils::lock::RedisLock>> locks;
  utils::thread::PeriodicRunner renewer{"company lock renewal"};

  void Renew() {
    for (auto& l : locks)
      if (auto st = l->Extend(); !st.ok()) TLOG_ERROR << "[CompanyLock] renewing " << l->key() << ": " << st.error().message;
  }
  // Stops the renewal, then gives every lock back.
  void Release() {
    renewer.Stop();
    for (auto it = locks.rbegin(); it != locks.rend(); ++it)
      if (auto st = (*it)->Unlock(); !st.ok())
        TLOG_ERROR << "[CompanyLock] releasing " << (*it)->key() << ": " << st.error().message;
    locks.clear();
  }
};

CompanyLocks::CompanyLocks(std::unique_ptr<Held> held) : held_(std::move(held)) {}

CompanyLocks::~CompanyLocks() {
  if (held_) held_->Release();
}

utils::Result<std::unique_ptr<CompanyLocks>> CompanyLocks::Take(const std::vector<std::string>& company_ids) {
  std::set<std::string> ids;
  for (const auto& id : company_ids)
    if (!id.empty()) ids.insert(id);
  auto held = std::make_unique<Held>();
  if (ids.empty()) return std::unique_ptr<CompanyLocks>(new CompanyLocks(std::move(held)));  // nothing to hold
  auto pool = appkit::cache::Get();
  if (!pool) return utils::Error::Internal("no Redis pool for the company lock");
  for (const auto& id : ids) {
    auto lock = std::make_unique<utils::lock::RedisLock>(pool, Key(id), kOptions);
    if (auto st = lock->Lock(); !st.ok()) {
      held->Release();
      return st.error();
    }
    held->locks.push_back(std::move(lock));
  }
  if (!held->locks.empty()) {
    if (auto st = held->renewer.StartEvery(kRenewEvery, [h = held.get()] { h->Renew(); }); !st.ok()) {
      held->Release();
      return st.error();
    }
  }
  return std::unique_ptr<CompanyLocks>(new CompanyLocks(std::move(held)));
}

}  // namespace tarni::admin::console
