// The read routes: package lists, a package, its files, a file, each with
// the caller's own job state.
#include <algorithm>
#include <charconv>

#include "transfer/api/client_routes.h"
#include "transfer/models/job.h"
#include "transfer/models/package.h"
#include "transfer/service/core/expiry/expiry.h"
#include "transfer/service/core/filejobs/filejob.h"
#include "transfer/service/core/packages/package_job.h"
#include "wire/transfer/segment_id.h"

namespace tarni::transfer::api::client_routes {

namespace http = utils::http;
namespace json = utils::json;

namespace {

struct SegmentView {
  std::string id;
  uint64_t size = 0, finished_size = 0;
  int64_t state = 0;
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("size", s.size);
    f("finished_size", s.finished_size);
    f("state", s.state);
  }
};

// segs_updated_at is optional, so a job whose segments carry no update time is told apart from one
// with a time of zero.
struct JobView {
  int64_t state = 0;
  uint64_t finished_size = 0;
  std::vector<SegmentView> segments;
  std::optional<msg::Rfc3339Time> segs_updated_at;
  TARNI_JSON(s, f) {
    f("state", s.state);
    f("finished_size", s.finished_size);
    f("segments", s.segments);
    f("segs_updated_at", s.segs_updated_at);
  }
};

// total is the count for the whole query, while packages holds one page of it. The two can differ
// even on a single page, because rows whose package has gone are skipped.
struct PackageList {
  int64_t total = 0;
  std::vector<msg::Package> packages;
  TARNI_JSON(s, f) {
    f("total", s.total);
    f("packages", s.packages);
  }
};

// An unset time becomes 0, so a client reads 0 as "has not happened".
int64_t Unix(const models::Time& t) {
  return t ? std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count() : 0;
}

// A non-negative decimal query value; 0 when absent or not a number.
int64_t QueryNumber(http::Context& c, const char* key) {
  const std::string& v = c.req.Query(key);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text has to be a number: "12a" stops before the end and gives 0, as do "-5", an
  // empty value and a number too large for 64 bits. Callers therefore treat 0 as "not given".
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return 0;
  return n;
}

// Used for the sender, for receivers and for the caller's own job alike, so a field added here
// shows up in all three.
msg::PackageState StateOf(const models::PackageJob& j) {
  msg::PackageState s;
  s.user.id = j.user_id;
  s.start_time = Unix(j.start_at);
  s.finish_time = Unix(j.finish_at);
  s.finished_times = j.finished_times;
  s.state = j.state;
  return s;
}

// Segments carry no id of their own: the position in the list is the index, and the id is built
// from it and the file id. The order of j.Segments must therefore stay the order of the file's
// segments.
JobView ViewOf(const core::FileJob& j) {
  JobView v;
  v.state = j.row.state;
  v.finished_size = j.RTFinishedSize;
  for (size_t n = 0; n < j.Segments.size(); ++n) {
    SegmentView s;
    s.id = msg::MakeSegmentId(j.row.file_id, static_cast<int64_t>(n));
    s.size = j.Segments[n].Size;
    s.finished_size = j.Segments[n].FinishedSize;
    s.state = j.Segments[n].State;
    v.segments.push_back(std::move(s));
  }
  v.segs_updated_at = j.SegsUpdatedAt;
  return v;
}

}  // namespace

// Kept outside the unnamed namespace because Client::View takes it as a parameter, so it must be
// the same type the class declaration names. job is absent when no file job exists yet.
struct FileView {
  msg::FileInfo file;
  std::optional<JobView> job;
  TARNI_JSON(s, f) {
    f("file", s.file);
    f("job", s.job);
  }
};

// Pages through the caller's jobs, not through packages, so a user who holds both an upload and a
// download job of one package sees it twice, once in each direction.
void Client::ListPackages(http::Context& c) {
  const std::string user = User(c);
  models::PackageJobFilter f;
  f.user_id = user;
  f.project_id = c.req.Query("project_id");
  f.is_deleted = false;
  f.order_by = "-create_at";
  const std::string& op = c.req.Query("op");
  // A missing op is accepted, while an unknown word is refused instead of being read as missing.
  if (!op.empty() && OpOf(op) == 0) return Fail(c, service::ErrInvalidParam);
  f.operation = OpOf(op);
  models::Pagination page;
  // An absent, malformed or zero page_no gives the first page. For page_size, 5000 is cut to 1000,
  // and an absent or unreadable value becomes 0 and then 20.
  page.no = std::max<int64_t>(1, QueryNumber(c, "page_no"));
  page.per_size = std::clamp<int64_t>(QueryNumber(c, "page_size"), 0, 1000);
  if (page.per_size == 0) page.per_size = 20;
  auto jobs = models::GetPackageJobs(*d_.store, &f, &page);
  if (!jobs.ok()) return Fail(c, StoreFailure("list packages", jobs.error()));
  PackageList out;
  // total_num is read only after the query, which fills it in through the pointer it was given.
  out.total = page.total_num;
  for (const auto& j : *jobs) {
    auto pkg = models::GetPackage(*d_.store, j.package_id);
    if (!pkg.ok() && models::IsNotExist(pkg.error())) continue;  // deleted since the page was read
    if (!pkg.ok()) return Fail(c, StoreFailure("list packages", pkg.error()));
    msg::Package m;
    // Describe reads the sender and the receivers of each package separately, so the number of
    // store reads grows with the page size.
    if (auto e = Describe(*pkg, &m)) return Fail(c, *e);
    // These fields are set after Describe because it replaces the whole object; set earlier, they
    // would be lost.
    m.operation = j.operation == models::kOpUpload ? "upload" : "download";
    m.state = StateOf(j);
    m.job_create_at = Unix(j.create_at);
    out.packages.push_back(std::move(m));
  }
  Ok(c, json::Encode(out));
}

void Client::GetPackage(http::Context& c) {
  const std::string user = User(c);
  auto pkg = models::GetPackage(*d_.store, c.req.Param("id"));
  if (!pkg.ok()) return Fail(c, NotFoundOr(pkg.error()));
  // The rights are checked before anything is described. A refusal for lack of rights is the
  // not-found error, so a stranger gets no hint that the package exists.
  if (auto e = CanRead(user, *pkg)) return Fail(c, *e);
  msg::Package m;
  if (auto e = Describe(*pkg, &m)) return Fail(c, *e);
  Ok(c, json::Encode(m));
}

void Client::GetFile(http::Context& c) {
  const std::string user = User(c);
  auto file = models::GetFile(*d_.store, c.req.Param("id"));
  if (!file.ok()) return Fail(c, NotFoundOr(file.error()));
  auto pkg = models::GetPackage(*d_.store, file->package_id);
  if (!pkg.ok()) return Fail(c, NotFoundOr(pkg.error()));
  int op = 0;
  // CanRead also tells which job gave the right, and View uses that to choose between the
  // receiver's own progress and the upload's.
  if (auto e = CanRead(user, *pkg, &op)) return Fail(c, *e);
  FileView v;
  if (auto e = View(user, op, *file, &v)) return Fail(c, *e);
  Ok(c, json::Encode(v));
}

void Client::GetPackageFiles(http::Context& c) {
  const std::string user = User(c);
  auto pkg = models::GetPackage(*d_.store, c.req.Param("id"));
  if (!pkg.ok()) return Fail(c, NotFoundOr(pkg.error()));
  int op = 0;
  if (auto e = CanRead(user, *pkg, &op)) return Fail(c, *e);
  auto files = models::GetPackageFiles(*d_.store, pkg->id);
  if (!files.ok()) return Fail(c, StoreFailure("files of " + pkg->id, files.error()));
  std::vector<FileView> out;
  for (const auto& f : *files) {
    FileView v;
    // One view that fails ends the whole request, so a client does not get a partial list that
    // looks complete.
    if (auto e = View(user, op, f, &v)) return Fail(c, *e);
    out.push_back(std::move(v));
  }
  Ok(c, json::Encode(out));
}

// Looks for a right in three steps: the user's upload job, then an enabled download job, then the
// project permission. A user with both jobs counts as the sender. Store errors are returned at
// once and not taken for a missing job.
std::optional<service::Error> Client::CanRead(const std::string& user, const models::Package& pkg, int* op) {
  int mine = 0;
  auto up = models::GetPackageJob(*d_.store, user, pkg.id, models::kOpUpload);
  if (up.ok()) {
    mine = models::kOpUpload;
  } else if (!models::IsNotExist(up.error())) {
    return StoreFailure("package job of " + user, up.error());
  } else {
    auto down = models::GetPackageJob(*d_.store, user, pkg.id, models::kOpDownload);
    if (!down.ok() && !models::IsNotExist(down.error()))
      return StoreFailure("package job of " + user, down.error());
    // A disabled download job gives no right by itself, but its owner may still get in through the
    // project permission below.
    if (down.ok() && !down->is_disable) mine = models::kOpDownload;
  }
  // Written before the permission check, so a reader let in by permission alone gets 0 here.
  // Callers that do not need the direction pass no pointer.
  if (op) *op = mine;
  if (mine != 0) return std::nullopt;
  msg::GetProjectPermissionRsp perm;
  bool member = false;
  if (auto e = Permission(pkg.project_id, user, &perm, &member)) return e;
  if (!member || !perm.Has("001010")) return service::ErrResourceNotFound;
  return std::nullopt;
}

std::optional<service::Error> Client::View(const std::string& user, int op, const models::File& f, FileView* v) {
  v->file = core::ToFileInfo(f);
  // A receiver sees the file job of its own download. Others, including readers with op 0, see the
  // file's upload job, which is looked up without a user.
  utils::Result<core::FileJob> job = op == models::kOpDownload ? c_.file_jobs->GetFileJob(user, f.id, op)
                                                        : c_.file_jobs->GetUploadFileJob(f.id);
  if (job.ok()) {
    // A missing job is no error: v->job stays empty and the file is still shown.
    v->job = ViewOf(*job);
  } else if (!core::IsNotExist(job.error())) {
    return StoreFailure("file job of " + f.id, job.error());
  }
  return std::nullopt;
}

// Fills a local object and writes to out only at the end, so on an error the caller's object is
// untouched.
std::optional<service::Error> Client::Describe(const models::Package& pkg, msg::Package* out) {
  msg::Package m = PackageOf(pkg, "");
  auto up = models::GetUploadPackageJob(*d_.store, pkg.id);
  if (up.ok()) {
    m.sender = StateOf(*up);
    int64_t at = expiry::PackageExpiresAt(*d_.store, pkg, &*up);
    // An expiry of 0 or less means there is none to show. The write goes straight through
    // m.expiration, so it counts on PackageOf having set it.
    if (at > 0) m.expiration->expire_at = at;
  } else if (!models::IsNotExist(up.error())) {
    return StoreFailure("sender of " + pkg.id, up.error());
  }
  auto downs = models::GetDownloadPackageJobs(*d_.store, pkg.id);
  if (!downs.ok()) return StoreFailure("receivers of " + pkg.id, downs.error());
  std::vector<msg::PackageState> rs;
  // Receivers whose job is deleted are left out; those that are merely disabled stay in the list.
  for (const auto& j : *downs)
    if (!j.is_deleted) rs.push_back(StateOf(j));
  m.receivers = std::move(rs);
  *out = std::move(m);
  return std::nullopt;
}

}  // namespace tarni::transfer::api::client_routes
