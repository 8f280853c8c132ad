/*
 * Serves one transfer task from a listening Ubex endpoint, and a protocol test from a second,
 * simpler loop. A task run builds the storage callbacks, takes an authorisation slot, binds the
 * task's port and then accepts connections one at a time, each handled to its end before the next
 * accept. Handshakes are checked against the slot's task, while a helper thread per connection
 * samples statistics that feed the task's current state and the run's totals. The endpoint is
 * closed before its storage is freed, and the slot is given back last. The end state is reported
 * once the accept loop has returned.
 */
#include "node/service/ubex_run.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "wire/transfer/segment_id.h"
#include "ubex/storage.h"
#include "ubex/ubex.h"
#include "utils/utils/log/log.h"

namespace tarni::node::service {

// Recomputes the digest from the segment name and compares its 40 characters with the handshake
// data. A length of 41 is accepted when the extra byte is the terminating NUL, so 40 characters
// plus a newline are refused. Null data, another length or a failed digest computation gives
// false.
bool DigestMatches(std::string_view name, const void* data, int len) {
  if (data == nullptr || (len != 40 && len != 41)) return false;
  std::string n(name);
  char digest[41];
  if (ubex_gen_auth(n.c_str(), digest) != 0) return false;
  const auto* d = static_cast<const char*>(data);
  if (len == 41 && d[40] != 0) return false;
  return std::memcmp(d, digest, 40) == 0;
}

namespace {

// Sets a connection's maximum rate (which is also its start rate) to bps
// bits per second (above 2.15 Gbit/s as the 64-bit option).
void SetMaxRate(UbexHandle c, uint64_t bps) {
  // A rate above INT64_MAX would turn negative in the cast, so it is capped there first.
  ubex_setRateOpt(c, UBEX_OPT_MAX_RATE, bps > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(bps));
}

int64_t Now() { return int64_t(std::time(nullptr)); }

// The library's authorisation callback carries no user data, so each live
// endpoint gets a callback of its own from a fixed set of slots; a slot
// knows its task and checks that the handshake names one of the task's
// segments, announces that segment's size (uploads) and carries its digest,
// before the library creates or opens any file.
constexpr size_t kSlots = 1024;

// The shared pointer keeps the task alive for as long as the slot is leased.
struct Slot {
  bool used = false;
  std::shared_ptr<Task> task;
};

// Guards the whole slot table, which leases change and authorisation callbacks read.
std::mutex g_slots_mu;
std::array<Slot, kSlots> g_slots;

// Decides one handshake for the task in the given slot: 0 lets it go on, an error code refuses it.
// Malformed arguments give UBEX_ERR_INVALID, and a failed check gives UBEX_ERR_RBM_HEADER. The
// digest is checked first, then segment membership, direction and, for uploads, the size.
int AuthorizeTask(size_t slot, UbexHandle h, const void* data, int len) {
  if (h == nullptr || data == nullptr || len < 1 || len > 128) {
    TLOGF_WARNING("invalid authorisation parameters: handle %p, data %p, length %d\n", static_cast<void*>(h), data,
                  len);
    return UBEX_ERR_INVALID;
  }
  std::shared_ptr<Task> t;
  {
    // The pointer is copied under the lock and used after it, so the remaining checks do not block
    // other endpoints and the task cannot vanish while they run.
    std::lock_guard<std::mutex> l(g_slots_mu);
    t = g_slots[slot].task;
  }
  // An empty slot means no lease is held, so there is no task to check against and the handshake
  // is refused.
  if (!t) return UBEX_ERR_RBM_HEADER;
  char name[256] = {};
  if (ubex_getName(h, name, sizeof name) != 0) return UBEX_ERR_RBM_HEADER;
  if (!DigestMatches(name, data, len)) {
    TLOGF_WARNING("%s handshake for %s refused: authorisation\n", t->String().c_str(), name);
    return UBEX_ERR_RBM_HEADER;
  }
  const auto& f = t->Base().file;
  // The name has to equal a listed segment id exactly. It must also yield an index, because the
  // expected size is worked out from that index.
  bool ours = false;
  for (const auto& s : t->Base().segments) ours = ours || s == name;
  auto idx = msg::GetSegmentIndex(name, f.id, f.seg_start_no);
  if (!ours || !idx.ok()) {
    TLOGF_WARNING("%s handshake for %s refused: not a segment of the task\n", t->String().c_str(), name);
    return UBEX_ERR_RBM_HEADER;
  }
  // The direction must be the task's: a put into a download task's endpoint
  // would overwrite the stored file, a get from an upload's read the cache.
  int32_t puts = -1;
  // The preset of -1 matches neither direction, so a value the library did not fill in cannot
  // pass. An upload needs 1 and a download needs 0.
  if (ubex_getOpt(h, UBEX_OPT_CLIENT_PUTS, &puts, sizeof puts) != 0 || puts != (t->Operation() == kOpUpload ? 1 : 0)) {
    TLOGF_WARNING("%s handshake for %s refused: the client %s, the task is an %s\n", t->String().c_str(), name,
                  puts == 1 ? "puts" : "gets", t->Operation() == kOpUpload ? "upload" : "download");
    return UBEX_ERR_RBM_HEADER;
  }
  // Uploads must announce exactly the size the task gives this segment: if the segment has 1000
  // bytes, 999 and 1001 are both refused. A failed query is refused too. Downloads skip this
  // check.
  if (t->Operation() == kOpUpload) {
    int64_t announced = -1;
    if (ubex_getOpt(h, UBEX_OPT_FILE_SIZE, &announced, sizeof announced) != 0 ||
        announced != int64_t(SegmentSize(f, idx.index))) {
      TLOGF_WARNING("%s handshake for %s refused: size %lld, the segment has %llu\n", t->String().c_str(), name,
                    (long long)announced, (unsigned long long)SegmentSize(f, idx.index));
      return UBEX_ERR_RBM_HEADER;
    }
  }
  return 0;
}

// Each N gives a separate function with its own address, so the slot number travels in the
// function itself instead of in a user-data argument.
template <size_t N>
int AuthorizeSlot(UbexHandle h, const void* data, int len) {
  return AuthorizeTask(N, h, data, len);
}

// Expands the indexes 0 to kSlots - 1 into a table, so that entry 5 is the function that calls
// AuthorizeTask with slot 5.
template <size_t... I>
constexpr std::array<UbexAuthorizeFn, kSlots> MakeCallbacks(std::index_sequence<I...>) {
  return {&AuthorizeSlot<I>...};
}
constexpr std::array<UbexAuthorizeFn, kSlots> kCallbacks = MakeCallbacks(std::make_index_sequence<kSlots>{});

// Holds a slot for the endpoint's life.
class SlotLease {
 public:
  // Takes the first unused slot. When all are in use slot_ stays -1, Callback() returns null and
  // the caller must not open an endpoint.
  explicit SlotLease(std::shared_ptr<Task> t) {
    std::lock_guard<std::mutex> l(g_slots_mu);
    for (size_t i = 0; i < kSlots; ++i)
      if (!g_slots[i].used) {
        g_slots[i] = Slot{true, std::move(t)};
        slot_ = int(i);
        return;
      }
  }
  // Resetting the slot drops its reference to the task and frees it for another endpoint. This has
  // to come after the endpoint using the callback was closed, or a late handshake could be checked
  // against the slot's next task.
  ~SlotLease() {
    if (slot_ < 0) return;
    std::lock_guard<std::mutex> l(g_slots_mu);
    g_slots[size_t(slot_)] = Slot{};
  }
  UbexAuthorizeFn Callback() const { return slot_ < 0 ? nullptr : kCallbacks[size_t(slot_)]; }

 private:
  int slot_ = -1;
};

// The latest counters of one connection. Samples overwrite them instead of adding, since the
// library's figures are running totals.
struct ConnStats {
  uint64_t bytes = 0, traffic = 0;
};

// One run of one task. Go() is meant to be called once, as the end state and the connection list
// are not reset.
class Run {
 public:
  Run(std::shared_ptr<Task> t, const UbexRunHooks& h) : t_(std::move(t)), hooks_(h) {}

  // Installs the totals hook for the time of serving, then takes the hooks off and builds the
  // final report. The totals are summed again after Serve() has returned, so they include the last
  // sample of every connection.
  void Go() {
    t_->OnRefresh([this](msg::TaskState& s) {
      auto [traffic, bytes] = Totals();
      s.total_traffic = traffic;
      s.total_bytes = bytes;
    });
    Serve();
    t_->OnStop(nullptr);
    t_->OnBitrateChange(nullptr);
    t_->OnRefresh(nullptr);
    TLOGF_INFO("%s ready to end1.%d\n", t_->String().c_str(), end_state_);
    msg::TaskState end = WholeState(end_state_);
    auto [traffic, bytes] = Totals();
    end.total_traffic = traffic;
    end.total_bytes = bytes;
    TLOGF_INFO("%s ready to end2.%d\n", t_->String().c_str(), end_state_);
    Report(end);
  }

 private:
  // Builds a report about the task as a whole, not about a segment. In this run state 1 is sent at
  // the first connection, 2 means all segments finished, and 3 covers a stop or failure.
  msg::TaskState WholeState(int state) const {
    msg::TaskState s;
    s.manage_center_codename = t_->Base().manage_center_codename;
    s.task_id = t_->Id();
    s.file_id = t_->Base().file.id;
    s.state = state;
    s.timestamp = Now();
    if (t_->Storage()) s.storage_name = t_->Storage()->Name();
    s.operation = t_->Operation();
    return s;
  }

  void Report(const msg::TaskState& s) {
    if (hooks_.report) hooks_.report(s);
  }

  // Sums over all connections, including repeated ones for the same segment: a first try that
  // moved 40 bytes and a second that moved 100 give 140. The lock is needed because samples are
  // written on another thread.
  std::pair<uint64_t, uint64_t> Totals() {
    std::lock_guard<std::mutex> l(stats_mu_);
    uint64_t tr = 0, by = 0;
    for (const auto& c : conns_) {
      tr += c.traffic;
      by += c.bytes;
    }
    return {tr, by};
  }

  // Sets up the endpoint, accepts until the task is finished, stopped or idle for too long, and
  // leaves the outcome in end_state_. An early return during set-up leaves the initial 3 in place.
  void Serve() {
    const auto& f = t_->Base().file;
    TLOGF_INFO("%s run ubex server\n", t_->String().c_str());
    StdStorageInfo info{};
    // Longer paths and names are refused at task creation; a copy that
    // would not fit is refused here as well rather than cut short.
    if (t_->StoragePath().size() > UBEX_NAME_MAX || f.profile.name.size() > UBEX_NAME_MAX) {
      TLOGF_ERROR("%s storage path or file name too long\n", t_->String().c_str());
      return;
    }
    std::snprintf(info.path, sizeof info.path, "%s", t_->StoragePath().c_str());
    // Only modes 1 and 2 pass the file's name, size and segment layout to the storage. Other modes
    // pass just the path, and the remaining fields stay zero.
    const bool whole = f.storage_mode == 1 || f.storage_mode == 2;
    if (whole) {
      info.is_no_slice = 1;
      info.filemode = int32_t(f.profile.mode);
      info.filesize = int64_t(f.profile.size);
      std::snprintf(info.filename, sizeof info.filename, "%s", f.profile.name.c_str());
      info.seg_per_size = f.seg_avg_size;
      info.seg_start_no = int32_t(f.seg_start_no);
      info.seg_cnt = int32_t(f.num_segs);
    }
    StorageOps* st = std_storage_new(&info);
    if (!st) {
      TLOGF_ERROR("%s new std storage failed. pause\n", t_->String().c_str());
      return;
    }
    // Declared before the endpoint so that it is destroyed after done() has closed it. The
    // callback therefore stays tied to this task for the endpoint's whole life.
    SlotLease slot(t_);
    // Without a free slot no endpoint is opened, and the run fails through the same branch as a
    // failed ubex_open.
    UbexHandle h = slot.Callback() ? ubex_open(1, UBEX_BACKEND_TYPE(t_->UbexBackend())) : nullptr;
    if (!h) {
      TLOGF_ERROR("%s ubex open failed.  pause\n", t_->String().c_str());
      std_storage_free(st);
      return;
    }
    // Every exit after a successful open must call this. The endpoint goes first because it holds
    // callbacks into the storage object.
    auto done = [&] {
      TLOGF_INFO("%s ubex over\n", t_->String().c_str());
      ubex_close(h);
      TLOGF_INFO("%s ubex close\n", t_->String().c_str());
      std_storage_free(st);
    };
    ubex_setCallbacks(h, st);
    if (int rc = ubex_setOpt(h, UBEX_OPT_AUTHORIZE, reinterpret_cast<const void*>(slot.Callback()),
                             int(sizeof(UbexAuthorizeFn)));
        rc != 0) {
      // Without the check anyone could write into the storage.
      TLOGF_ERROR("%s ubex authorisation callback not set: %d\n", t_->String().c_str(), rc);
      done();
      return;
    }
    if (int rc = ubex_bind(h, "0.0.0.0", t_->Port()); rc != 0) {
      TLOGF_ERROR("%s ubex bind error.  pause  errno:%d \n ", t_->String().c_str(), rc);
      done();
      return;
    }
    // Cipher and transport unit are set before listening, so they are in place for the first
    // client. A failure here is logged and the run goes on.
    if (whole) {
      TLOGF_NOTICE("completed file: set encrypt:%d mtusize:%d\n", int(f.profile.encryption_type),
                   int(f.profile.encryption_block_size));
      int32_t enc = int32_t(f.profile.encryption_type), bs = int32_t(f.profile.encryption_block_size);
      if (ubex_setOpt(h, UBEX_OPT_ENCRYPT, &enc, 4) != 0)
        TLOGF_ERROR("%s setting the cipher type %d failed\n", t_->String().c_str(), int(enc));
      if (ubex_setOpt(h, UBEX_OPT_MTU, &bs, 4) != 0)
        TLOGF_ERROR("%s setting the transport unit %d failed\n", t_->String().c_str(), int(bs));
    }
    if (ubex_listen(h, 5) != 0) {
      TLOGF_ERROR("%s ubex listen error\n", t_->String().c_str());
      done();
      return;
    }
    // Readiness is signalled only once the port is listening, so whoever relies on it can let a
    // client connect.
    t_->MarkReady();
    int failures = 0;
    bool started = false;
    for (;;) {
      if (t_->IsStopped()) {
        // end_state_ holds the last connection's result at this point. A stop keeps a 2 from a
        // completed connection and turns anything else into 3.
        if (end_state_ != 2) end_state_ = 3;
        TLOGF_DEBUG("[runUbexServer] task: %s stopped\n", t_->String().c_str());
        done();
        return;
      }
      TLOGF_DEBUG("[runUbexServer] task: %s before ubex_accept\n", t_->String().c_str());
      // The wait is taken in slices so that a stop ends it promptly.
      UbexHandle c = nullptr;
      // Each round gets the full time-out, cut into waits of at most half a second: 1.2 s becomes
      // about 0.5, 0.5 and 0.2 s.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(hooks_.accept_timeout_us);
      while (!c && !t_->IsStopped()) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        c = ubex_accept(h, int(std::min<int64_t>(left.count(), 500000)));
      }
      // A wait ended by a stop is not counted as a failure; the top of the loop deals with it.
      if (!c && t_->IsStopped()) continue;
      if (!c) {
        TLOGF_ERROR("%s ubex accept failed, ubex_errno:%d, times:%d\n", t_->String().c_str(), ubex_getLastError(h),
                    failures);
        // Three rounds in a row without a connection end the task, so a 5 s time-out allows about
        // 15 s of silence. A handled connection sets the count back to zero.
        if (++failures < 3) continue;
        TLOGF_ERROR("%s ubex accept failed too many times\n", t_->String().c_str());
        end_state_ = 3;
        done();
        return;
      }
      TLOGF_INFO("%s accept handle:%p\n", t_->String().c_str(), static_cast<void*>(c));
      // The running state is reported at the first connection, not when listening begins, and only
      // once per run.
      if (!started) {
        started = true;
        Report(WholeState(1));
      }
      HandleConn(c);
      if (t_->AllSegmentsFinished()) break;
      failures = 0;
    }
    // Replaces the last connection's result, since the whole task is now complete. The completion
    // hook can still turn it into 3, and it runs while the endpoint and storage are open.
    end_state_ = 2;
    TLOGF_INFO("[TaskID: %s] Transfer State Done storage Mode %d for file %s\n", t_->Id().c_str(),
               int(f.storage_mode), f.id.c_str());
    if (hooks_.all_done && !hooks_.all_done(*t_)) end_state_ = 3;
    done();
  }

  // Copies the library's counters into the given state and into this connection's entry for the
  // totals. If the query fails both keep their former values. A negative bit rate becomes 0,
  // because the unsigned cast would make it huge.
  void Sample(UbexHandle c, msg::TaskState& s, size_t conn) {
    UbexStat us{};
    if (ubex_getOpt(c, UBEX_OPT_STAT, &us, sizeof us) != 0) return;
    s.accu_bytes = uint64_t(us.totalBytes);
    s.bitrate = uint64_t(us.bitrate < 0 ? 0 : us.bitrate);
    s.traffic = uint64_t(us.totalTraffic);
    s.bytes = uint64_t(us.totalPayload);
    s.timestamp = Now();
    std::lock_guard<std::mutex> l(stats_mu_);
    conns_[conn].bytes = uint64_t(us.totalPayload);
    conns_[conn].traffic = uint64_t(us.totalTraffic);
  }

  // Serves one connection from accept to close and publishes its segment's result. A name that is
  // not one of the task's segments closes the connection without a report. The order at the end
  // matters: stop the sampler, detach the hooks, take the last sample, let the storage keep the
  // data, close, then publish.
  void HandleConn(UbexHandle c) {
    size_t conn;
    {
      std::lock_guard<std::mutex> l(stats_mu_);
      conns_.push_back({});
      // An index is kept, not a reference, as later additions may move the vector's elements.
      conn = conns_.size() - 1;
    }
    TLOGF_INFO("%s set bitrate: %llu\n", t_->String().c_str(), (unsigned long long)t_->MaxBitrate());
    // A limit of 0 means none is set here, and the connection keeps the rate it came with.
    if (t_->MaxBitrate() > 0) SetMaxRate(c, t_->MaxBitrate());
    char name_buf[256] = {};
    ubex_getName(c, name_buf, sizeof name_buf);
    std::string name = name_buf;
    auto states = t_->SegmentStates();
    auto it = states.find(name);
    if (it == states.end()) {
      TLOGF_WARNING("%s is not in %s's segs\n", name.c_str(), t_->String().c_str());
      ubex_close(c);
      return;
    }
    const auto& f = t_->Base().file;
    // The index is read before the state changes, so a bad id leaves no
    // segment marked as in transfer.
    auto idx = msg::GetSegmentIndex(name, f.id, f.seg_start_no);
    if (!idx.ok()) {
      TLOGF_ERROR("%s segment index of %s: %s\n", t_->String().c_str(), name.c_str(), idx.error.c_str());
      ubex_close(c);
      return;
    }
    const uint64_t expected = SegmentSize(f, idx.index);
    msg::TaskState s = it->second;
    s.state = 1;
    t_->SetCurrentState(s);

    // Statistics every second, stop and bit-rate changes while the
    // connection runs.
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    // The hooks may still run on another thread after they were taken off;
    // they reach the connection only while it is open.
    struct Live {
      std::mutex mu;
      UbexHandle c;
    };
    // The hooks share ownership of this object, so one that runs late still finds valid memory
    // after this function has returned.
    auto live = std::make_shared<Live>();
    live->c = c;
    t_->OnStop([live] {
      std::lock_guard<std::mutex> l(live->mu);
      if (live->c) ubex_stopGetFile(live->c);
    });
    t_->OnBitrateChange([live](uint64_t bps) {
      std::lock_guard<std::mutex> l(live->mu);
      if (live->c) SetMaxRate(live->c, bps);
    });
    // A stop that arrived before the hook was installed would have had nothing to call, so it is
    // checked again here.
    if (t_->IsStopped()) ubex_stopGetFile(c);
    // An upload into an object-storage entry notes its cache use once the
    // first bytes arrived (once per connection).
    auto* s3 = t_->Operation() == kOpUpload ? dynamic_cast<S3Entry*>(t_->Storage().get()) : nullptr;
    bool recorded = false;
    // Wakes every second to sample until the connection is over. One that lasts less than a second
    // gets no sample here and relies on the final one below.
    std::thread sampler([&] {
      std::unique_lock<std::mutex> l(mu);
      while (!cv.wait_for(l, std::chrono::seconds(1), [&] { return finished; })) {
        // The lock is released while sampling so that the serving thread can set the finished flag
        // without waiting for the statistics or the storage call.
        l.unlock();
        msg::TaskState cur = s;
        if (auto now = t_->CurrentState()) cur = *now;
        Sample(c, cur, conn);
        TLOGF_DEBUG("%s sid(%s) stat: total bytes: %llu, bitrate:%llu, traffic:%llu\n", t_->String().c_str(),
                    name.c_str(), (unsigned long long)cur.accu_bytes, (unsigned long long)cur.bitrate,
                    (unsigned long long)cur.traffic);
        t_->SetCurrentState(cur);
        if (s3 && !recorded && cur.accu_bytes != 0) {
          recorded = true;
          (void)s3->AddRecord(f, name);  // a failure is logged there; the transfer goes on
        }
        l.lock();
      }
      TLOGF_NOTICE("%s seg(%s) is over\n", t_->String().c_str(), name.c_str());
    });
    int event = ubex_wait(c);
    {
      std::lock_guard<std::mutex> l(mu);
      // Set under the mutex so that the change cannot fall between the sampler's check and its
      // sleep, where the wake-up would be lost.
      finished = true;
    }
    cv.notify_all();
    // The sampler uses the handle and the local state by reference, so it must have ended before
    // either is changed or closed.
    sampler.join();
    t_->OnStop(nullptr);
    t_->OnBitrateChange(nullptr);
    {
      std::lock_guard<std::mutex> l(live->mu);
      // Taking the lock waits for a hook that is just using the handle. Later calls find null and
      // do nothing, which makes the close further down possible.
      live->c = nullptr;
    }
    // Picks up the sampler's last figures before the current state is cleared, as no segment is in
    // transfer any more.
    if (auto now = t_->CurrentState()) s = *now;
    t_->SetCurrentState(std::nullopt);

    s.state = event == EVT_COMPLETE ? 2 : 3;
    // An error (not a mere interruption) ends the whole task after this
    // connection.
    if (event != EVT_COMPLETE && event != EVT_INTERRUPT) t_->Stop();
    end_state_ = int(s.state);
    // Has to run before the close, as it queries the handle. It catches what moved since the last
    // one-second sample.
    Sample(c, s, conn);
    auto [traffic, bytes] = Totals();
    s.total_traffic = traffic;
    s.total_bytes = bytes;
    TLOGF_DEBUG("%s after fillSegmentState, seg_state: %s, ubex_wait event: %d\n", t_->String().c_str(),
                s.String().c_str(), event);
    // An upload whose byte count equals the segment size counts as done even if the connection
    // ended with another event: 4096 of 4096 bytes turns a 3 into a 2.
    if (t_->Operation() == kOpUpload && s.accu_bytes == expected) s.state = 2;
    if (t_->Operation() == kOpUpload && s.state == 2 && t_->Storage()) {
      if (auto st = t_->Storage()->SegmentUploadOK(name, f); !st.ok()) {
        // The entry could not keep the data: the segment is 4 and the task
        // ends 3 after this connection.
        TLOGF_ERROR("SegmentUploadOK error:%s\n", st.error().message.c_str());
        s.state = 4;
        end_state_ = 3;
        t_->Stop();
      } else {
        TLOGF_DEBUG("%s SegmentUploadOK successful. %d.\n", t_->String().c_str(), end_state_);
        // Only bucket-backed entries pause after a successful copy; the hook replaces the real
        // sleep when it is set.
        if (dynamic_cast<S3Entry*>(t_->Storage().get())) {
          if (hooks_.pause)
            hooks_.pause(kAfterBucketCopyPause);
          else
            std::this_thread::sleep_for(kAfterBucketCopyPause);
        }
      }
    }
    TLOGF_DEBUG("[handleUbexConn] (task: %s) seg_size: %llu, seg_state.AccuBytes: %llu, seg_state.State: %d\n",
                t_->String().c_str(), (unsigned long long)expected, (unsigned long long)s.accu_bytes,
                int(s.state));
    auto t0 = std::chrono::steady_clock::now();
    ubex_close(c);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (secs > 20) TLOGF_WARNING("%s ubex_close costs too much time, %.2f seconds\n", t_->String().c_str(), secs);
    // Published after the storage step, so a segment is not marked 2 before its data was kept. The
    // accept loop checks for completion right after this.
    t_->SetSegmentState(s);
    Report(s);
  }

  std::shared_ptr<Task> t_;
  UbexRunHooks hooks_;
  // Starts as failed, so every path that does not set it reports 3.
  int end_state_ = 3;
  std::mutex stats_mu_;
  std::vector<ConnStats> conns_;
};

// Serves one test connection while a helper thread logs statistics and enforces the time limit.
// The helper is joined before the close because it uses the handle.
void ServeTestConn(const UbexTestTask& t, UbexHandle c) {
  TLOGF_INFO("%s set bitrate: %llu\n", t.String().c_str(), (unsigned long long)t.max_bitrate);
  if (t.max_bitrate > 0) SetMaxRate(c, t.max_bitrate);
  char name[256] = {};
  ubex_getName(c, name, sizeof name);
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread stats([&] {
    const auto deadline = std::chrono::steady_clock::now() + t.max_duration;
    std::unique_lock<std::mutex> l(mu);
    bool cut = false;
    while (!finished) {
      // Wakes at the next second or at the deadline, whichever is sooner: a limit of 2.5 s gives
      // wake-ups at about 1, 2 and 2.5 s.
      auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
      if (cv.wait_until(l, next, [&] { return finished; })) break;
      if (!cut && std::chrono::steady_clock::now() >= deadline) {
        TLOGF_DEBUG("%s time up\n", t.String().c_str());
        ubex_stopGetFile(c);
        cut = true;
        continue;
      }
      UbexStat us{};
      if (ubex_getOpt(c, UBEX_OPT_STAT, &us, sizeof us) == 0)
        TLOGF_DEBUG("%s file(%s) stat: total bytes: %lld, bitrate:%d, traffic:%lld\n", t.String().c_str(), name,
                    (long long)us.totalBytes, us.bitrate, (long long)us.totalTraffic);
    }
    TLOGF_NOTICE("%s file(%s) is over\n", t.String().c_str(), name);
  });
  int ev = ubex_wait(c);
  {
    std::lock_guard<std::mutex> l(mu);
    finished = true;
  }
  cv.notify_all();
  stats.join();
  TLOGF_DEBUG("%s wait ev:%d\n", t.String().c_str(), ev);
  ubex_close(c);
}

}  // namespace

// Accepts test connections one after another until stopped or until three accepts in a row fail.
// The stop flag is read between connections, so a stop takes effect once the pending accept or the
// current connection has ended.
void RunUbexTestTask(const UbexTestTask& t, const std::atomic<bool>& stop) {
  EnsureUbexInit();
  TLOGF_INFO("%s run ubex server\n", t.String().c_str());
  StorageOps* st = dummy_storage_new(int64_t(kUbexTestObjectSize));
  if (!st) {
    TLOGF_ERROR("%s new std storage failed\n", t.String().c_str());
    return;
  }
  UbexHandle h = ubex_open(1, UBEX_BACKEND_TYPE(t.base.ubex_backend));
  if (!h) {
    TLOGF_ERROR("%s ubex open failed\n", t.String().c_str());
    dummy_storage_free(st);
    return;
  }
  ubex_setCallbacks(h, st);
  if (ubex_bind(h, "0.0.0.0", t.port) != 0) {
    TLOGF_ERROR("%s ubex bind error\n", t.String().c_str());
  } else if (ubex_listen(h, 5) != 0) {
    TLOGF_ERROR("%s ubex listen error\n", t.String().c_str());
  } else {
    int failures = 0;
    while (!stop.load()) {
      UbexHandle c = ubex_accept(h, t.accept_timeout_us);
      if (!c) {
        TLOGF_ERROR("%s ubex accept failed, ubex_errno:%d, times:%d\n", t.String().c_str(), ubex_getLastError(h),
                    failures);
        if (++failures >= 3) {
          TLOGF_ERROR("%s ubex accept failed too many times\n", t.String().c_str());
          break;
        }
        continue;
      }
      TLOGF_INFO("%s accept handle:%p\n", t.String().c_str(), static_cast<void*>(c));
      ServeTestConn(t, c);
      failures = 0;
    }
  }
  // Bind and listen failures also arrive here, so the endpoint and then its storage are released
  // on every path after a successful open.
  ubex_close(h);
  TLOGF_INFO("%s ubex close\n", t.String().c_str());
  dummy_storage_free(st);
}

// Concurrent first callers wait until the one initialisation has finished, so each can use the
// library as soon as this returns.
void EnsureUbexInit() {
  static std::once_flag once;
  std::call_once(once, [] { ubex_global_init(); });
}

void RunUbexTask(const std::shared_ptr<Task>& t, const UbexRunHooks& hooks) {
  EnsureUbexInit();
  Run r(t, hooks);
  r.Go();
  // A run that reached listening has already signalled readiness, so MarkReady must tolerate a
  // second call.
  t->MarkReady();  // also after a set-up failure
}

}  // namespace tarni::node::service
