#include "zone/service/side_work.h"

namespace tarni::zone::service {

bool SideWork::Job::RunIfFree() {
  {
    std::lock_guard lk(mu_);
    if (claimed_) return false;
    claimed_ = true;
  }
  std::exception_ptr thrown;
  try {
    fn_();
  } catch (...) {
    thrown = std::current_exception();
  }
  fn_ = nullptr;  // what it holds goes now, not when the pool drops its copy
  {
    std::lock_guard lk(mu_);
    thrown_ = thrown;
    done_ = true;
  }
  cv_.notify_all();
  return true;
}

void SideWork::Job::Finish() {
  if (!RunIfFree()) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return done_; });
  }
  if (thrown_) std::rethrow_exception(thrown_);
}

void SideWork::Job::Cancel() {
  std::function<void()> dropped;
  {
    std::lock_guard lk(mu_);
    if (claimed_) return;
    claimed_ = done_ = true;
    dropped = std::move(fn_);
  }
  cv_.notify_all();
}

void SideWork::Job::CancelAndWait() {
  Cancel();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return done_; });
}

SideWork::SideWork(int threads)
    : pool_(threads, [](std::shared_ptr<Job> job) -> utils::Status {
        job->RunIfFree();
        return {};
      }) {
  pool_.Start();
}

SideWork::~SideWork() { pool_.Stop(); }

std::shared_ptr<SideWork::Job> SideWork::Offer(std::function<void()> fn) {
  auto job = std::make_shared<Job>(std::move(fn));
  // A full queue or a stopped pool: the caller's Finish runs it.
  (void)pool_.PutNoWait(job);
  return job;
}

SideJobs::~SideJobs() {
  // Nobody wants the results any more: what has not started never runs,
  // what runs still uses the caller's objects and is waited for.
  for (auto& j : jobs_) j->Cancel();
  for (auto& j : jobs_) j->CancelAndWait();
}

void SideJobs::Offer(std::function<void()> fn) {
  if (side_) jobs_.push_back(side_->Offer(std::move(fn)));
  else jobs_.push_back(std::make_shared<SideWork::Job>(std::move(fn)));
}

void SideJobs::Finish() {
  std::exception_ptr first;
  for (auto& j : jobs_) {
    try {
      j->Finish();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  jobs_.clear();
  if (first) std::rethrow_exception(first);
}

}  // namespace tarni::zone::service
