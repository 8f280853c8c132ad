/*
 * Builds the ordered JSON records the consoles answer with. A builder turns its row into JSON
 * through Keys, gathers nested records and times in `own`, and hands both to Extend for the
 * finished record. Nothing here keeps state or reads a database, so nested records are whatever
 * the caller passes in. The order of insertion into `own` is kept, so moving a line there moves a
 * key in the reply.
 */
#include "admin_common/console/data_records.h"

#include "utils/utils/json/json.h"

namespace tarni::admin::console {

namespace {
// Encodes to text and parses it back as ordered_json, which keeps the keys in the order Encode
// wrote them; a plain nlohmann::json would sort them by name.
template <class T>
ojson Keys(const T& v) {
  return ojson::parse(json::Encode(v));
}
ojson OrNull(const std::optional<ojson>& v) { return v ? *v : ojson(nullptr); }
}  // namespace

// The tick count is returned unconverted, so the result is in seconds only while TimePoint itself
// counts seconds.
int64_t UnixOrZero(const std::optional<TimePoint>& t) { return t ? t->time_since_epoch().count() : 0; }

ojson NewWorkspace(const Workspace& w, const WorkspaceParts& parts, Absent absent) {
  ojson own = ojson::object();
  auto put = [&](const char* key, const std::optional<ojson>& v) {
    if (v) own[key] = *v;
    else if (absent == Absent::kNull) own[key] = nullptr;
  };
  put("creater", parts.creater);
  // The branches differ only in whether zone or stat is inserted first, which fixes each console's
  // key order.
  if (absent == Absent::kNull) {
    put("zone", parts.zone);
    put("stat", parts.stat);
  } else {
    put("stat", parts.stat);
    put("zone", parts.zone);
  }
  put("company", parts.company);
  own["create_at"] = UnixOf(w.create_at);
  own["update_at"] = UnixOf(w.update_at);
  // Cleared on a copy, as w is const, so that Keys does not bring in the row's own creater, stat
  // and zone beside the parts in `own`.
  Workspace bare = w;
  bare.creater.reset();
  bare.stat.reset();
  bare.zone.reset();
  return Extend(Keys(bare), own);
}

ojson NewWorkspace(const Workspace& w, const std::optional<ojson>& company, Absent absent) {
  // Creater, zone and stat stay unset, so Absent::kNull writes them as null and otherwise their
  // keys are missing.
  return NewWorkspace(w, WorkspaceParts{.company = company}, absent);
}

ojson NewCompany(const Company& c) {
  auto unix_of = [](const Rfc3339Time& t) { return UnixOf(t.t); };
  ojson own = {{"zones", ojson::array()},
               {"admin", nullptr},
               {"expired_at", unix_of(c.expired_at)},
               {"create_at", unix_of(c.create_at)},
               {"update_at", unix_of(c.update_at)},
               {"storage_used", 0},
               {"storage_allocated", 0},
               {"archive_storage_used", 0}};
  return Extend(Keys(c), own);
}

ojson NewPackage(const Package& p, const std::optional<ojson>& workspace, bool with_downloadable) {
  ojson own = {{"downloadable_at", with_downloadable ? UnixOf(p.downloadable_at) : int64_t{0}},
               {"deleted_at", UnixOf(p.deleted_at)},
               {"create_at", UnixOf(p.create_at)},
               {"update_at", UnixOf(p.update_at)},
               {"workspace", OrNull(workspace)},
               {"expiration", nullptr}};
  return Extend(Keys(p), own);
}

ojson NewFile(const File& f, const std::optional<ojson>& package, const std::optional<ojson>& workspace) {
  ojson own = {{"package", OrNull(package)}, {"workspace", OrNull(workspace)}, {"create_at", UnixOf(f.create_at)}};
  return Extend(Keys(f), own);
}

ojson NewPackageJob(const PackageJob& j, const std::optional<ojson>& user, int64_t finished_size) {
  ojson disable = nullptr;
  // A job that is not disabled keeps null here; a disabled one with no stored time gets "at" 0.
  if (j.is_disable) disable = {{"by", j.disable_by}, {"at", UnixOrZero(j.disable_at)}, {"by_name", ""}};
  ojson own = {{"user", OrNull(user)},
               {"disable", disable},
               {"start_time", UnixOrZero(j.start_at.t)},
               {"finish_time", UnixOrZero(j.finish_at.t)},
               {"create_at", UnixOf(j.create_at)},
               {"finished_size", finished_size}};
  return Extend(Keys(j), own);
}

ojson NewFileJob(const FileJob& j, const std::optional<ojson>& user) {
  ojson own = {{"user", OrNull(user)},
               {"start_at", UnixOrZero(j.start_at)},
               {"finish_at", UnixOrZero(j.finish_at)},
               {"create_at", UnixOf(j.create_at)},
               {"update_at", UnixOf(j.update_at)}};
  return Extend(Keys(j), own);
}

ojson NewTransferTask(const TransferTask& t, const TaskExtras& x) {
  ojson own = {{"rt_bitrate", x.rt_bitrate},
               {"create_at", UnixOf(t.create_at)},
               {"update_at", UnixOf(t.update_at)},
               {"start_at", UnixOf(t.start_at)},
               {"finish_at", UnixOf(t.finish_at)},
               {"user", OrNull(x.user)},
               {"file", OrNull(x.file)},
               {"package", OrNull(x.package)},
               {"workspace", OrNull(x.workspace)}};
  return Extend(Keys(t), own);
}

}  // namespace tarni::admin::console
