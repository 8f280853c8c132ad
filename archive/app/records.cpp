/*
 * Converts archive, retrieve and reindex records between events in memory, JSON bodies and worker
 * tasks. A body is decoded into an event, which then yields a task of the matching kind; encoding
 * goes the other way and refuses an event whose type name and record disagree. Decoding is more
 * lenient: an event may come out without a record, and the failure then appears when a task is
 * requested. The timestamp functions write local time with its offset, and the task's JSON form
 * uses them.
 */
#include "archive/app/records.h"

#include <ctime>
#include <chrono>
#include <cstdio>

namespace tarni::archive {
namespace json = utils::json;

namespace {

// Checks both the type name and the kind of record actually held, as the two are set
// independently. The pointer returned shares the record with the event, so changes through it are
// seen by both.
template <class R>
Result<std::shared_ptr<R>> ReadAs(const Event& ev) {
  if (ev.type != RecordTraits<R>::kType) return Error::Invalid("Incorrect event type " + ev.type);
  if (auto* p = std::get_if<std::shared_ptr<R>>(&ev.data); p && *p) return *p;
  // A record of another kind under this type: nothing of the same name to copy.
  return Error::Invalid(std::string("Incorrect data in event of type ") + ev.type);
}

template <class R>
Result<std::unique_ptr<WorkerTask>> MakeTask(const Event& ev) {
  auto rec = ReadAs<R>(ev);
  if (!rec.ok()) return Error::Invalid("Failed to read data from event: " + rec.error().message);
  auto task = std::make_unique<RecordWorkerTask<R>>(*rec);
  task->GetEditableMeta().status = kTaskNew;
  return std::unique_ptr<WorkerTask>(std::move(task));
}

// The JSON text of the event's record; empty when there is none.
std::string DataText(const EventData& d) {
  // An event without a record and one holding a null pointer both give the empty string.
  return std::visit(
      [](const auto& p) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
          return {};
        } else {
          return p ? json::Encode(*p) : std::string();
        }
      },
      d);
}

// The model type that the event's record belongs to ("" without a record).
std::string_view DataType(const EventData& d) {
  // The numbers are the positions of the alternatives in EventData, so reordering that variant
  // means changing them too. A null pointer still reports its type here.
  switch (d.index()) {
    case 1: return kArchiveType;
    case 2: return kRetrieveType;
    case 3: return kReindexType;
    default: return {};
  }
}

// `data` is inserted as it stands and must already be valid JSON; only the type is escaped. Data
// {"a":1} with type x gives {"type":"x","data":{"a":1}}.
std::string Envelope(std::string_view type, const std::string& data) {
  std::string out = "{\"type\":";
  json::detail::WriteString(out, type);
  out += ",\"data\":";
  out += data;
  out += "}";
  return out;
}

template <class R>
Status DecodeData(const json::Value& j, Event* out) {
  auto r = std::make_shared<R>();
  if (!j.is_object()) return Error::Invalid("event data is not an object");
  if (auto st = json::FromValue(j, *r); !st.ok()) return st;
  // Assigned only after the whole record was read, so a failed decode leaves the event without a
  // record rather than with half of one.
  out->data = std::move(r);
  return {};
}

}  // namespace

Result<std::shared_ptr<ArchiveData>> Event::ReadArchiveData() const { return ReadAs<ArchiveData>(*this); }
Result<std::shared_ptr<RetrieveData>> Event::ReadRetrieveData() const { return ReadAs<RetrieveData>(*this); }
Result<std::shared_ptr<ReindexData>> Event::ReadReindexData() const { return ReadAs<ReindexData>(*this); }

Result<std::unique_ptr<WorkerTask>> Event::CreateWorkerTask() const {
  if (type == kArchiveType) return MakeTask<ArchiveData>(*this);
  if (type == kRetrieveType) return MakeTask<RetrieveData>(*this);
  if (type == kReindexType) return MakeTask<ReindexData>(*this);
  return Error::Invalid("Unknown message event type: " + type);
}

std::string Event::String() const {
  std::string d = DataText(data);
  return "{type " + type + " data " + (d.empty() ? "<nil>" : d) + "}";
}

Result<std::string> EncodeRecord(const Event& ev) {
  std::string_view dt = DataType(ev.data);
  std::string d = DataText(ev.data);
  // Both tests are needed: a null record pointer has a type but no text.
  if (dt.empty() || d.empty()) return Error::Invalid("EncodeRecord: event of type " + ev.type + " has no record");
  if (dt != ev.type) return Error::Invalid("EncodeRecord: event of type " + ev.type + " holds a " + std::string(dt) + " record");
  return Envelope(ev.type, d);
}

// Clears `out` first, so nothing from an earlier use remains. After an error it may already hold
// the type, so callers should look at the status before using it.
Status DecodeRecord(std::string_view bytes, Event* out) {
  *out = Event{};
  json::Value j;
  if (auto st = json::Parse(bytes, j); !st.ok()) return st;
  if (!j.is_object()) return Error::Invalid("event body is not an object");
  const json::Value* t = json::detail::FindKey(j, "type");
  if (!t || !t->is_string()) return Error::Invalid("event body has no type");
  out->type = t->get<std::string>();
  const json::Value* d = json::detail::FindKey(j, "data");
  // Absent or null data is accepted here; CreateWorkerTask later refuses such an event because it
  // finds no record.
  if (!d || d->is_null()) return {};
  if (out->type == kArchiveType) return DecodeData<ArchiveData>(*d, out);
  if (out->type == kRetrieveType) return DecodeData<RetrieveData>(*d, out);
  if (out->type == kReindexType) return DecodeData<ReindexData>(*d, out);
  return {};  // unknown type: kept without a record, refused when it should become a task
}

TimeStamp NowStamp() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return TimeStamp{ns.count()};
}

std::string FormatStamp(TimeStamp t) {
  time_t secs = static_cast<time_t>(t.unix_nanos / 1'000'000'000);
  long nanos = static_cast<long>(t.unix_nanos % 1'000'000'000);
  // Division rounds toward zero, so times before 1970 need a borrow. For -1 ns, secs is 0 and
  // nanos is -1, which become -1 and 999,999,999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  struct tm tmv {};
  localtime_r(&secs, &tmv);
  long off = tmv.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is printed separately, so the hours and minutes need a positive value: -12600 seconds
  // becomes "-03:30".
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%09ld%c%02ld:%02ld", tmv.tm_year + 1900,
                tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, nanos, sign, off / 3600,
                (off % 3600) / 60);
  return buf;
}

std::optional<TimeStamp> ParseStamp(std::string_view text) {
  // date and time, an optional fraction of up to nine digits, an optional offset
  int y, mo, d, h, mi, s, n = 0;
  std::string t(text);
  // The separator, a space or a T, is matched but not stored, and %n does not count as a
  // conversion, so a full match returns 6. `n` then tells where the optional parts begin.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%*1[ T]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6) return std::nullopt;
  size_t pos = static_cast<size_t>(n);
  int64_t frac = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Digits after the ninth are skipped, not rounded.
      if (digits < 9) {
        frac = frac * 10 + (t[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    // Scales shorter fractions to nanoseconds: ".5" gives 5 after one digit, and eight more zeros
    // make it 500,000,000.
    for (; digits < 9; ++digits) frac *= 10;
  }
  struct tm tmv {};
  tmv.tm_year = y - 1900;
  tmv.tm_mon = mo - 1;
  tmv.tm_mday = d;
  tmv.tm_hour = h;
  tmv.tm_min = mi;
  tmv.tm_sec = s;
  int64_t secs;
  if (pos < t.size() && (t[pos] == '+' || t[pos] == '-' || t[pos] == 'Z')) {
    long off = 0;
    if (t[pos] != 'Z') {
      int oh = 0, om = 0;
      // One converted number is enough, so "+02" without minutes is accepted.
      if (std::sscanf(t.c_str() + pos + 1, "%2d:%2d", &oh, &om) < 1) return std::nullopt;
      off = (oh * 3600L + om * 60L) * (t[pos] == '-' ? -1 : 1);
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted: 12:00:00+02:00 gives
    // 10:00:00 UTC.
    secs = static_cast<int64_t>(timegm(&tmv)) - off;
  } else {
    // Text without an offset is taken as local time, and -1 lets mktime work out whether daylight
    // saving applied then.
    tmv.tm_isdst = -1;
    secs = static_cast<int64_t>(mktime(&tmv));
  }
  return TimeStamp{secs * 1'000'000'000 + frac};
}

namespace {
void WriteStampJson(std::string& out, const std::optional<TimeStamp>& t) {
  if (t) {
    json::detail::WriteString(out, FormatStamp(*t));
  } else {
    out += "null";
  }
}
}  // namespace

// Builds the JSON by hand, passing free text through WriteString so that quotes in a database name
// or error message cannot break it. record_ must not be null; MakeTask ensures this, since ReadAs
// rejects null records.
template <class R>
std::string RecordWorkerTask<R>::Serialize() {
  std::string out = "{\"type\":";
  json::detail::WriteString(out, RecordTraits<R>::kType);
  out += ",\"meta\":{\"id\":" + std::to_string(meta_.id) + ",\"db_name\":";
  json::detail::WriteString(out, meta_.db_name);
  out += ",\"status\":" + std::to_string(meta_.status) + ",\"err_message\":";
  json::detail::WriteString(out, meta_.err_message);
  out += ",\"updated_at\":";
  WriteStampJson(out, meta_.updated_at);
  out += ",\"locked_at\":";
  WriteStampJson(out, meta_.locked_at);
  out += std::string(",\"to_recover\":") + (meta_.to_recover ? "true" : "false") + "},\"data\":";
  out += json::Encode(*record_);
  out += "}";
  return out;
}

template <class R>
std::string RecordWorkerTask<R>::String() {
  return "{" + meta_.db_name + " status " + std::to_string(meta_.status) + " " + json::Encode(*record_) + "}";
}

// The member bodies above are visible only in this source file, so each record kind has to be
// instantiated here for other files to link. A new kind also needs its branch in DataType,
// DecodeRecord and CreateWorkerTask.
template class RecordWorkerTask<ArchiveData>;
template class RecordWorkerTask<RetrieveData>;
template class RecordWorkerTask<ReindexData>;

}  // namespace tarni::archive
