#pragma once
// Queue events and worker tasks of the archive programs.
//
// An `Event` is a job on its way through the archive queue: its model type
// and its record. The consumer turns every event into a `WorkerTask`, the
// form in which the job waits and runs; a task can be turned back into an
// event to queue the job again. Queue bodies are the JSON envelope
// {"type":<model type>,"data":<record>}, written deterministically (keys in
// record order), so the same event always gives the same bytes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wire/node/jobs.h"
#include "wire/transfer/records.h"
#include "archive/app/status.h"
#include "utils/utils/json/json.h"

namespace tarni::archive {

using node::msg::ArchiveData;
using node::msg::RetrieveData;
using ReindexData = transfer::msg::ReindexArchivedFilesReq;

using ModelType = std::string;
inline constexpr std::string_view kArchiveType = "archive";
inline constexpr std::string_view kRetrieveType = "retrieve";
inline constexpr std::string_view kReindexType = "reindex";

// Status values of a task.
inline constexpr int kTaskNew = 1;
inline constexpr int kTaskProcessing = 2;
inline constexpr int kTaskFailed = 3;
inline constexpr int kTaskDeleted = 4;  // in memory only

// The record of an event: none, or a shared reference to one job record.
using EventData = std::variant<std::monostate, std::shared_ptr<ArchiveData>, std::shared_ptr<RetrieveData>,
                               std::shared_ptr<ReindexData>>;
// A writable record handed to ReadData / WriteData.
using RecordRef = std::variant<ArchiveData*, RetrieveData*, ReindexData*>;

class WorkerTask;

struct Event {
  ModelType type;
  EventData data;

  Result<std::unique_ptr<WorkerTask>> CreateWorkerTask() const;
  Result<std::shared_ptr<ArchiveData>> ReadArchiveData() const;
  Result<std::shared_ptr<RetrieveData>> ReadRetrieveData() const;
  Result<std::shared_ptr<ReindexData>> ReadReindexData() const;
  // "{type archive data {...}}": the event in a short text form for logs.
  std::string String() const;
};

// Event bodies. Encoding an event without a record, or whose record does
// not belong to its type, fails and gives no bytes.
Result<std::string> EncodeRecord(const Event& ev);
// Decoding checks every length and value; an unknown type decodes with no
// record (CreateWorkerTask then names the type).
Status DecodeRecord(std::string_view bytes, Event* out);

struct TimeStamp {
  int64_t unix_nanos = 0;  // system clock
  bool operator==(const TimeStamp&) const = default;
};
TimeStamp NowStamp();
// "2026-01-02 15:04:05.123456789+01:00" in local time, and back.
std::string FormatStamp(TimeStamp t);
std::optional<TimeStamp> ParseStamp(std::string_view text);

struct WorkerTaskMeta {
  int64_t id = 0;
  std::string db_name;
  int status = 0;
  std::string err_message;
  std::optional<TimeStamp> updated_at;
  std::optional<TimeStamp> locked_at;
  bool to_recover = false;
};

class WorkerTask {
 public:
  virtual ~WorkerTask() = default;
  virtual Event CreateNewEvent() const = 0;
  virtual ModelType GetDataModelType() const = 0;
  virtual WorkerTaskMeta& GetEditableMeta() = 0;
  // Deep copy of the task's record into `out`, which must be of the task's
  // record type; the task is unchanged either way.
  virtual Status ReadData(RecordRef out) const = 0;
  // Replaces the task's record by a deep copy of `in`.
  virtual Status WriteData(RecordRef in) = 0;
  // The whole task (meta and record) in the body form, for file names.
  virtual std::string Serialize() = 0;
  // A short text form for logs (never secrets: job records hold none).
  virtual std::string String() = 0;
};

template <class R>
struct RecordTraits;
template <>
struct RecordTraits<ArchiveData> {
  static constexpr std::string_view kType = kArchiveType;
  static constexpr const char* kQualified = "nsvc.ArchiveData";
};
template <>
struct RecordTraits<RetrieveData> {
  static constexpr std::string_view kType = kRetrieveType;
  static constexpr const char* kQualified = "nsvc.RetrieveData";
};
template <>
struct RecordTraits<ReindexData> {
  static constexpr std::string_view kType = kReindexType;
  static constexpr const char* kQualified = "msg.ReindexArchivedFilesReq";
};

// The three kinds of worker task, one template over the record.
template <class R>
class RecordWorkerTask final : public WorkerTask {
 public:
  RecordWorkerTask() : record_(std::make_shared<R>()) {}
  explicit RecordWorkerTask(std::shared_ptr<R> r) : record_(r ? std::move(r) : std::make_shared<R>()) {}

  Event CreateNewEvent() const override { return Event{ModelType(RecordTraits<R>::kType), record_}; }
  ModelType GetDataModelType() const override { return ModelType(RecordTraits<R>::kType); }
  WorkerTaskMeta& GetEditableMeta() override { return meta_; }
  Status ReadData(RecordRef out) const override {
    R* const* p = std::get_if<R*>(&out);
    if (!p || !*p) return WrongType();
    **p = *record_;
    return {};
  }
  Status WriteData(RecordRef in) override {
    R* const* p = std::get_if<R*>(&in);
    if (!p || !*p) return WrongType();
    record_ = std::make_shared<R>(**p);
    return {};
  }
  std::string Serialize() override;
  std::string String() override;

  // The record itself (the store reads and writes its columns).
  const R& record() const { return *record_; }
  R& mutable_record() { return *record_; }

 private:
  static Error WrongType() {
    return Error::Invalid(std::string("Incorrect type of data, should be of *") + RecordTraits<R>::kQualified);
  }
  WorkerTaskMeta meta_;
  std::shared_ptr<R> record_;
};

using ArchiveDataWorkerTask = RecordWorkerTask<ArchiveData>;
using RetrieveDataWorkerTask = RecordWorkerTask<RetrieveData>;
using ReindexDataWorkerTask = RecordWorkerTask<ReindexData>;

}  // namespace tarni::archive

namespace tarni::archive {
extern template class RecordWorkerTask<ArchiveData>;
extern template class RecordWorkerTask<RetrieveData>;
extern template class RecordWorkerTask<ReindexData>;
}  // namespace tarni::archive
