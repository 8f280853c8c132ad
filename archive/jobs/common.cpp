// What the three jobs share: settings, the adapter, zone calls, folders and
// the checks of record fields.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "archive/jobs/jobs.h"
#include "archive/store/fsutil.h"
#include "utils/utils/config/ini.h"
#include "utils/utils/log/log.h"
#include "utils/utils/path/path.h"

namespace tarni::archive {

namespace http = utils::http;
using store::ErrnoError;

// Fields not set here keep the defaults declared in JobSettings, among them the retry limit, the
// batch size and the notice tries. An empty zone_url likewise leaves the default in place.
JobSettings SettingsFromConfig(const Config& cfg) {
  JobSettings s;
  if (!cfg.zone.zone_url.empty()) s.zone_url = cfg.zone.zone_url;
  s.service_key = cfg.rpc.service_key;
  s.configured_removal_mode = cfg.archive.archive_removal_mode;
  // The two mode fields differ when nothing is configured: removal_mode stays "INSTANT" and
  // decides whether SaveToArchive moves or copies, while configured_removal_mode stays empty and
  // is what Run puts into the job record.
  if (!cfg.archive.archive_removal_mode.empty()) s.removal_mode = cfg.archive.archive_removal_mode;
  s.archive_path = cfg.archive.archive_path;
  for (auto& root : utils::config::SplitList(cfg.consumer.node_roots))
    if (!root.empty()) s.node_roots.push_back(std::move(root));
  // An empty list does not stop the program: UnderNodeRoot then matches nothing, but re-index jobs
  // are confined by archive_path instead and can still run.
  if (s.node_roots.empty())
    TLOGF_ERROR("[consumer] node_roots is empty: every archive and retrieve job will be refused");
  s.max_writing_bytes_per_sec = cfg.consumer.max_writing_bytes_per_sec;
  s.s3 = cfg.archive_s3;
  return s;
}

// The make_adapter hook wins over the S3 settings. Run calls Connect for the hook's adapter and
// for S3; the plain file system adapter is used without it.
std::unique_ptr<store::Adapter> MakeAdapter(const JobSettings& s) {
  if (s.make_adapter) return s.make_adapter();
  if (!s.s3.enabled) return std::make_unique<store::FSAdapter>();
  store::S3AdapterConfig c;
  c.s3 = store::S3Config{.region = s.s3.region,
                         .access_key_id = s.s3.access_key_id,
                         .secret_access_key = s.s3.secret_access_key,
                         .bucket = s.s3.bucket,
                         .endpoint = s.s3.endpoint,
                         .disable_ssl = s.s3.disable_ssl,
                         .force_path_style = !s.s3.endpoint.empty()};
  c.download_max_bytes_per_sec = s.max_writing_bytes_per_sec;
  return std::make_unique<store::S3Adapter>(std::move(c));
}

// Plain concatenation, so the route must bring its own leading slash: with the default prefix,
// "/nodes/notify/archived" becomes "/zone/api/v1/nodes/notify/archived" behind zone_url.
std::string ZoneClient::Url(std::string_view route) const { return s_.zone_url + s_.zone_prefix + std::string(route); }

Result<http::ClientResponse> ZoneClient::Post(std::string_view route, const std::string& json) const {
  http::HeaderMap h;
  http::AddServiceKey(h, s_.service_key);
  return http::CallJSONText("POST", Url(route), &json, &h, s_.zone_timeout);
}

Status ZoneClient::PostApi(std::string_view route, const std::string& json) const {
  const std::string url = Url(route);
  auto rsp = Post(route, json);
  if (!rsp.ok()) {
    TLOGF_ERROR("[handlePostApi] URL: %s, CallJSONAPI error: %s", url.c_str(), rsp.error().ToString().c_str());
    return rsp.error();
  }
  std::string body = http::FetchBody(*rsp);
  if (rsp->status == 200) return Status::Ok();
  transfer::msg::TransferError e;
  // The error kind tells the failures apart: an error from the call itself was passed on unchanged
  // above, an answer that does not decode becomes kProtocol, and a decoded error record becomes
  // kUnavailable. The last two carry the HTTP status as their code.
  if (auto d = utils::json::Decode(body, e); !d.ok()) {
    TLOGF_ERROR("[handlePostApi] URL: %s, Unmarshal (body: %s) error: %s", url.c_str(), body.c_str(),
                d.error().message.c_str());
    return Error::Make(ErrorKind::kProtocol, "zone answer " + rsp->status_text + ": " + d.error().message,
                       rsp->status);
  }
  Error err = Error::Make(ErrorKind::kUnavailable,
                          "zone error " + std::to_string(rsp->status) + " errno " + std::to_string(e.err_no) + ": " +
                              e.err_msg,
                          rsp->status);
  TLOGF_ERROR("[handlePostApi] URL: %s, API response error: %s", url.c_str(), err.ToString().c_str());
  return err;
}

Status ZoneClient::NotifyTransfer(const std::string& ev_type, const std::string& user_id,
                                  const std::string& package_id, const std::string& file_id) const {
  // This makes a single attempt. A caller that wants repeats wraps it in PostWithRetries, as the
  // archive job's Fail does.
  transfer::msg::TransferNotification n{ev_type, user_id, package_id, file_id, 0, ""};
  return PostApi("/nodes/transfer_notify", utils::json::Encode(n));
}

// The trailing slash of the result matters to callers: FileQueue erases this root from stored
// paths, so "/arch/" turns "/arch/ws1/a.txt" into "ws1/a.txt" with no leading slash.
Result<std::string> EnsureFolder(const std::string& path) {
  if (path.empty()) return Error::Invalid("ensureFolder path can not be empty");
  std::string p = path;
  if (p.back() != '/') p += '/';
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '/' && i + 1 < p.size() && p[i + 1] == '/') {
      out += '/';
      ++i;
      continue;
    }
    out += p[i];
  }
  struct stat st;
  if (::stat(out.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto s = store::MkdirAll(out, 0777); !s.ok()) return s.error();
  }
  return out;
}

Result<std::string> GenUniqueFolderPath(const std::string& base, const std::string& name_in) {
  struct stat st;
  if (::stat(base.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return Error::Make(ErrorKind::kIo, "[GenUniqueFolderPath] baseDir " + base + " get state err: " +
                                             ErrnoError("stat", base, errno).message);
    }
    if (auto s = store::MkdirAll(base, 0755); !s.ok())
      return Error::Make(ErrorKind::kIo, "[GenUniqueFolderPath] baseDir " + base + " MkdirAll err: " + s.error().message);
  } else if (!S_ISDIR(st.st_mode)) {
    return Error::Invalid("[GenUniqueFolderPath] baseDir " + base + " is not a directory");
  }
  std::string name = name_in.empty() ? "tmp_folder" : name_in;
  // Keeps the new folder a direct child of base; a name such as "../x" would climb out of it.
  if (!IsOneElement(name)) return Error::Invalid("[GenUniqueFolderPath] bad folder name " + name);
  for (int guard = 0; guard < 100000; ++guard) {
    std::string dir = utils::path::Clean(base + "/" + name);
    // mkdir both tests and claims the name in one step, so two workers asking for the same name
    // cannot both get it. A separate existence check beforehand would leave a gap between them.
    if (::mkdir(dir.c_str(), 0755) == 0) return dir;
    if (errno != EEXIST)
      return Error::Make(ErrorKind::kIo, "[GenUniqueFolderPath] failed to create folderPath: " + dir + ", err: " +
                                             ErrnoError("mkdir", dir, errno).message);
    TLOGF_WARNING("[GenUniqueFolderPath] Duplicate folder %s detected", dir.c_str());
    // Picks the next candidate: "job" becomes "job-1", then "job-2". A numeric tail is counted up
    // as a number, so "a-007" gives "a-8", while "a-b" gives "a-b-1". Tails of 18 or more digits
    // get "-1" appended instead, which keeps stoll and the increment within range.
    size_t dash = name.rfind('-');
    bool bumped = false;
    if (dash != std::string::npos && dash + 1 < name.size()) {
      const std::string tail = name.substr(dash + 1);
      bool digits = tail.size() < 18 && tail.find_first_not_of("0123456789") == std::string::npos;
      if (digits) {
        name = name.substr(0, dash + 1) + std::to_string(std::stoll(tail) + 1);
        bumped = true;
      }
    }
    if (!bumped) name += "-1";
  }
  return Error::Make(ErrorKind::kIo, "[GenUniqueFolderPath] no free folder name under " + base);
}

bool IsRecordId(std::string_view id) {
  if (id.size() != 24) return false;
  // The cast is needed because isxdigit is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool IsOneElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<std::string> CheckUnder(const std::string& root, const std::string& abs) {
  if (root.empty()) return Error::Invalid("no root for " + abs);
  // A C string ends at the first NUL, so a system call could otherwise act on a shorter path than
  // the one checked here.
  if (abs.find('\0') != std::string::npos) return Error::Invalid("path holds a NUL byte");
  const std::string r = utils::path::Clean(root);
  const std::string p = utils::path::Clean(abs);
  // Must hold before the substr below, which takes p to begin with r: for "/data" and "/data/t/a"
  // the part handed to JoinUnder is "/t/a".
  if (!utils::path::Inside(r, p, true)) return Error::Invalid("path " + abs + " lies outside " + root);
  // The part below the root (its leading "/" is ignored), checked for links.
  return utils::path::JoinUnder(r, p.substr(r.size()));
}

// A path that is empty or made of slashes alone gives an empty key.
std::string ObjectKey(std::string_view path) {
  size_t i = path.find_first_not_of('/');
  return i == std::string_view::npos ? std::string() : std::string(path.substr(i));
}

bool WaitFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  // Nothing notifies this local condition variable; the wait ends when the time is up or a stop is
  // requested, without polling.
  std::unique_lock lk(mu);
  return !cv.wait_for(lk, stop, d, [] { return false; });
}

// The first try is made even if a stop was already requested, since the token is used only in the
// pauses. With the defaults the pauses are 1000 ms and 2000 ms, so three failed tries add about
// three seconds to the time of the posts themselves.
Status PostWithRetries(const JobSettings& s, std::stop_token stop, const std::string& what,
                       const std::function<Status()>& post) {
  auto wait = s.notice_wait;
  // A setting of zero or less still gives one try.
  const int tries = std::max(1, s.notice_tries);
  for (int i = 1;; ++i) {
    Status st = post();
    if (st.ok()) return st;
    TLOGF_ERROR("%s error: %s, already retried times: %d, to be retried: %s", what.c_str(),
                st.error().ToString().c_str(), i - 1, i < tries ? "true" : "false");
    // The count is tested first, so no pause follows the last failure.
    if (i >= tries || !WaitFor(stop, wait)) return st;
    wait *= 2;
  }
}

}  // namespace tarni::archive
