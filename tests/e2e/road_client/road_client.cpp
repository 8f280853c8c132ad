/*
 * Moves one file through the service road: JSON calls over HTTP arrange the transfer, and a ubexcp
 * child process carries the bytes of each segment. RoadClient holds the session; SignIn has to
 * come first, because the token and user id it stores feed the later calls and Bind. A SegmentPlan
 * read from the service's file record fixes the segment names and sizes, so cutting, moving and
 * joining meet through files of those names in the work directory. UploadFile and DownloadFile run
 * the whole sequence, repeating grant and move until no segment is left, then send a closing
 * request.
 */
#include "tests/e2e/road_client/road_client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "utils/utils/http/client.h"

// POSIX leaves this declaration to the program; RunUbexcp passes it on so the child inherits the
// environment.
extern char** environ;

namespace tarni::e2e {

namespace http = utils::http;
using utils::ErrorKind;

// A body that was not JSON leaves json null, hence the object check. An errno sent as a string,
// such as "12", also counts as 0.
int64_t Answer::Errno() const {
  if (!json.is_object()) return 0;
  auto it = json.find("errno");
  return it != json.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

RoadClient::RoadClient(Endpoints e, std::chrono::milliseconds timeout) : ep_(std::move(e)), timeout_(timeout) {}

// An error here means that no HTTP answer came back. A refusal such as 403 is still a successful
// Result carrying that status, so callers can inspect it; Accepted is what turns it into an error.
Result<Answer> RoadClient::Call(const std::string& base, const std::string& method, const std::string& path,
                                const Json* body) const {
  http::HeaderMap h;
  // Without a token neither session header is sent, which is how the sign-in request goes out.
  if (!token_.empty()) {
    h["x-us-authtype"].push_back("1");
    h["x-us-token"].push_back(token_);
  }
  std::string text;
  if (body != nullptr) {
    text = body->dump();
    h["Content-Type"].push_back("application/json");
  }
  auto rsp = http::CallAPI(method, base + kApiPrefix + path, text, &h, timeout_);
  if (!rsp.ok()) return rsp.error();
  Answer a;
  a.status = rsp->status;
  a.body = http::FetchBody(*rsp);
  // The false turns parse exceptions off: bad input gives a discarded value, which the next line
  // replaces by null so that later lookups see an ordinary JSON value.
  a.json = Json::parse(a.body, nullptr, false);
  if (a.json.is_discarded()) a.json = nullptr;
  return a;
}

Result<Answer> RoadClient::Manager(const std::string& method, const std::string& path, const Json* body) const {
  return Call(ep_.manager, method, path, body);
}
Result<Answer> RoadClient::Transfer(const std::string& method, const std::string& path, const Json* body) const {
  return Call(ep_.transfer, method, path, body);
}

namespace {

// 200 and a JSON body, else an error naming the route, the status and the errno.
Result<Json> Accepted(const Result<Answer>& a, const std::string& what) {
  if (!a.ok()) return Error::Make(a.error().kind, what + ": " + a.error().message);
  if (a->status != 200) {
    // Statuses outside the four named ones, for example 409 or 500, all become kUnavailable.
    ErrorKind kind = a->status == 401 || a->status == 403 ? ErrorKind::kPermission
                     : a->status == 404                   ? ErrorKind::kNotFound
                     : a->status == 400                   ? ErrorKind::kInvalidArgument
                                                          : ErrorKind::kUnavailable;
    // The body is cut to 200 bytes to keep the message short; the service's errno travels as the
    // error code, or 0 if the body has none.
    return Error::Make(kind, what + ": status " + std::to_string(a->status) + " " + a->body.substr(0, 200),
                       static_cast<int>(a->Errno()));
  }
  // This is null when the body did not parse. contains() is false on null, so the callers' member
  // checks catch that case.
  return a->json;
}

std::string FileRoute(const std::string& file_id, const char* tail = "") {
  return "/files/" + file_id + tail;
}

}  // namespace

// Replaces any earlier session. After a failure the client holds no token, so its next calls go
// out unsigned.
Status RoadClient::SignIn(const std::string& account, const std::string& password) {
  Json req{{"account", account}, {"password", password}, {"os_type", "linux"}, {"os_detail", "road_client"},
           {"device_uuid", "road-client-" + account}};
  // Cleared before the call, since Call would otherwise attach the old session's headers to the
  // sign-in.
  token_.clear();
  auto r = Accepted(Manager("POST", "/login", &req), "sign-in of " + account);
  if (!r.ok()) return r.error();
  if (!r->contains("token") || !(*r)["token"].is_string())
    return Error::Make(ErrorKind::kProtocol, "sign-in of " + account + ": no token in the answer");
  // For a token "42_abc" the user id becomes "42". Without an underscore find gives npos and the
  // whole token is taken as the id.
  token_ = (*r)["token"].get<std::string>();
  // The session token is "<user id>_<secret>".
  user_id_ = token_.substr(0, token_.find('_'));
  return Status::Ok();
}

// Needs a completed SignIn: both the session headers and the device_uuid below come from what it
// stored.
Status RoadClient::Bind() {
  Json req{{"os_type", "linux"},   {"os_detail", "road_client"}, {"app_version", "1.0.0"},
           {"app_id", "road"},     {"app_key", "road"},          {"device_uuid", "road-client-" + user_id_},
           {"compatibility", 1},   {"is_force", 1}};
  return Accepted(Manager("POST", "/app/activate", &req), "binding").status();
}

Result<Json> RoadClient::KeepAlive() {
  // An explicit empty object makes the request carry "{}" and a JSON content type; a null body
  // pointer would send neither.
  Json req = Json::object();
  auto r = Accepted(Manager("POST", "/keepalive", &req), "keep-alive");
  if (!r.ok()) return r.error();
  if (!r->contains("events") || !(*r)["events"].is_array())
    return Error::Make(ErrorKind::kProtocol, "keep-alive: no event list");
  return (*r)["events"];
}

Result<Json> RoadClient::CreatePackage(const Json& req) {
  return Accepted(Transfer("POST", "/packages", &req), "package creation");
}

Result<Json> RoadClient::RequestTransfer(const std::string& file_id, const Json& req) {
  return Accepted(Transfer("POST", FileRoute(file_id, "/transfer"), &req), "transfer of file " + file_id);
}

Result<Json> RoadClient::FileState(const std::string& file_id) {
  return Accepted(Transfer("GET", FileRoute(file_id)), "state of file " + file_id);
}

// ---- segments ----

std::vector<std::string> SegmentPlan::Ids() const {
  std::vector<std::string> ids;
  // The loop index counts from 0 while the names count from start_no: file id "f7" with 3 segments
  // from 1 gives f7-1, f7-2, f7-3. SizeOf takes the index, not the number in the name.
  for (int64_t i = 0; i < num_segs; ++i) ids.push_back(file_id + "-" + std::to_string(i + start_no));
  return ids;
}

// With file_size 2500, seg_size 1000 and 3 segments, the indexes 0, 1, 2 give 1000, 1000, 500. An
// index starting at or past the end gives 0, which also keeps the subtraction below from wrapping.
uint64_t SegmentPlan::SizeOf(int64_t index) const {
  const uint64_t at = static_cast<uint64_t>(index) * seg_size;
  if (at >= file_size) return 0;
  // The last segment takes all that is left, even more than seg_size: the same 2500 bytes in 2
  // segments give 1000 and 1500.
  return index + 1 == num_segs ? file_size - at : std::min(seg_size, file_size - at);
}

Result<SegmentPlan> PlanOf(const Json& f) {
  SegmentPlan p;
  // A missing key or a value of the wrong type throws; the catch turns either into a protocol
  // error, so no JSON exception leaves this function.
  try {
    p.file_id = f.at("Id").get<std::string>();
    p.file_size = f.at("size").get<uint64_t>();
    p.num_segs = f.at("NumSegs").get<int64_t>();
    p.seg_size = f.at("SegAvgSize").get<uint64_t>();
    p.start_no = f.value("SegStartNo", int64_t{1});
  } catch (const Json::exception& e) {
    return Error::Make(ErrorKind::kProtocol, std::string("file record: ") + e.what());
  }
  // The last segment has to start inside the file. For 2500 bytes in segments of 1000, 3 segments
  // pass (2000 < 2500) and 4 are refused (3000). Taking at least 1 as the size lets an empty file
  // have one empty segment.
  if (p.file_id.empty() || p.num_segs < 0 || (p.num_segs > 0 && p.seg_size == 0) ||
      (p.num_segs > 0 && static_cast<uint64_t>(p.num_segs - 1) * p.seg_size >= std::max<uint64_t>(p.file_size, 1)))
    return Error::Make(ErrorKind::kProtocol, "file record: segment plan does not fit the size");
  return p;
}

namespace {

// Copies exactly n bytes from the current position of `in` and leaves it just behind them. An
// input that ends early is an error; n of 0 copies nothing.
Status CopyRange(std::ifstream& in, std::ofstream& out, uint64_t n, const std::string& what) {
  std::vector<char> buf(1 << 20);
  while (n > 0) {
    const auto want = static_cast<std::streamsize>(std::min<uint64_t>(n, buf.size()));
    in.read(buf.data(), want);
    if (in.gcount() != want) return Error::Make(ErrorKind::kIo, what + ": short read");
    out.write(buf.data(), want);
    if (!out) return Error::Make(ErrorKind::kIo, what + ": write failed");
    n -= static_cast<uint64_t>(want);
  }
  return Status::Ok();
}

}  // namespace

Status SplitFile(const std::string& path, const SegmentPlan& plan, const std::string& dir) {
  // Opened once for all segments: each CopyRange goes on where the previous one stopped, so the
  // segments must be written in index order.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Make(ErrorKind::kIo, "cannot open " + path);
  const auto ids = plan.Ids();
  for (int64_t i = 0; i < plan.num_segs; ++i) {
    const std::string seg = dir + "/" + ids[static_cast<size_t>(i)];
    std::ofstream out(seg, std::ios::binary | std::ios::trunc);
    if (!out) return Error::Make(ErrorKind::kIo, "cannot write " + seg);
    if (auto st = CopyRange(in, out, plan.SizeOf(i), seg); !st.ok()) return st;
    // Closing flushes the buffered bytes, so a write error such as a full disk may show only now.
    // The check has to follow the close.
    out.close();
    if (!out) return Error::Make(ErrorKind::kIo, "closing " + seg + " failed");
  }
  return Status::Ok();
}

Status JoinSegments(const SegmentPlan& plan, const std::string& dir, const std::string& out_path) {
  // The output is truncated before the segments are checked, so after an error it can hold only
  // the first part of the file.
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) return Error::Make(ErrorKind::kIo, "cannot write " + out_path);
  const auto ids = plan.Ids();
  for (int64_t i = 0; i < plan.num_segs; ++i) {
    const std::string seg = dir + "/" + ids[static_cast<size_t>(i)];
    struct stat sb {};
    // The size must match exactly. CopyRange would notice a short file, but of a longer one it
    // would copy the start and report success.
    if (stat(seg.c_str(), &sb) != 0 || static_cast<uint64_t>(sb.st_size) != plan.SizeOf(i))
      return Error::Make(ErrorKind::kIo, seg + " is missing or not " + std::to_string(plan.SizeOf(i)) + " bytes");
    std::ifstream in(seg, std::ios::binary);
    if (auto st = CopyRange(in, out, plan.SizeOf(i), seg); !st.ok()) return st;
  }
  out.close();
  if (!out) return Error::Make(ErrorKind::kIo, "closing " + out_path + " failed");
  return Status::Ok();
}

Result<std::string> Sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Make(ErrorKind::kIo, "cannot open " + path);
  // The unique_ptr frees the context on every early return.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return Error::Internal("SHA-256 context");
  std::vector<char> buf(1 << 20);
  // The final read normally comes up short and sets the fail state, yet its gcount bytes still
  // have to be hashed; the loop ends after that. An empty file gives the digest of no data.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount())) != 1)
      return Error::Internal("SHA-256 update");
  }
  // Reaching the end of the file also stops the loop; only bad() tells a real read error from it.
  if (in.bad()) return Error::Make(ErrorKind::kIo, "reading " + path + " failed");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &n) != 1) return Error::Internal("SHA-256 final");
  static const char* hex = "0123456789abcdef";
  std::string s;
  // Two digits per byte, high half first: 0xa7 becomes "a7", 64 characters in all.
  for (unsigned int i = 0; i < n; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

bool SegmentFinished(const Json& seg) {
  // value() throws on anything but an object, so other types are ruled out first. An object
  // without a state counts as unfinished.
  if (!seg.is_object()) return false;
  return seg.value("state", int64_t{0}) == kSegmentFinished;
}

std::vector<std::string> FinishedSegments(const Json& state) {
  std::vector<std::string> ids;
  const Json* segs = nullptr;
  // A state without a job or a segment list gives an empty result, not an error, so SendSegments
  // then treats every segment as still to send.
  if (state.is_object() && state.contains("job") && state["job"].is_object() && state["job"].contains("segments"))
    segs = &state["job"]["segments"];
  if (segs == nullptr || !segs->is_array()) return ids;
  for (const auto& s : *segs)
    if (SegmentFinished(s) && s.contains("id") && s["id"].is_string()) ids.push_back(s["id"].get<std::string>());
  return ids;
}

// ---- ubexcp ----

Result<std::string> RunUbexcp(const UbexcpRun& r) {
  std::vector<std::string> args{r.bin, r.op, r.host, std::to_string(r.port), r.segment, "-d", r.dir,
                                "-b", std::to_string(r.backend)};
  if (r.auth) args.push_back("-a");
  // These pointers point into the strings of args, so args must not change or go away before the
  // spawn. posix_spawn needs the closing null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  // With close-on-exec the child drops both pipe descriptors at exec. The copies made by dup2 do
  // not inherit the flag, so it keeps the pipe as stdout and stderr alone.
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::Make(ErrorKind::kIo, std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = 0;
  // r.bin is used as a path, with no search through PATH. The error number comes back as the
  // return value, which is why the message below uses rc and not errno.
  const int rc = posix_spawn(&pid, r.bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write end, or read() would never see the end of the output even
  // after the child has gone.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Error::Make(ErrorKind::kIo, "cannot start " + r.bin + ": " + std::strerror(rc));
  }
  std::string out;
  const auto end = std::chrono::steady_clock::now() + r.limit;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most a second at a time, which also keeps the value within an int. A wait without
    // data, or one broken by a signal, goes round again and checks the deadline anew.
    const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buf[4096];
    const ssize_t got = read(fds[0], buf, sizeof buf);
    if (got <= 0) break;  // end of output: the program ended or closed it
    // Beyond 64 KiB the output is still read but no longer kept; if reading stopped, the child
    // could block on a full pipe and never end.
    if (out.size() < 65536) out.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  // The kill comes before waitpid, which would otherwise wait for a child that may run on.
  if (timed_out) kill(pid, SIGKILL);
  int st = 0;
  // Reaps the child so that no zombie stays behind, and starts over when a signal interrupts the
  // wait.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  const std::string what = "ubexcp " + r.op + " " + r.segment + " at " + r.host + ":" + std::to_string(r.port);
  if (timed_out) return Error::Make(ErrorKind::kTimeout, what + ": no end within the limit; output: " + out);
  // The error code is the program's exit status, or -1 when a signal ended it.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
    return Error::Make(ErrorKind::kUnavailable, what + ": " + out, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  return out;
}

// ---- the whole road ----

namespace {

// The host must be a string and the port an integer from 1 to 65535; a port sent as the string
// "8080" is refused.
Result<std::pair<std::string, int64_t>> Endpoint(const Json& grant) {
  if (!grant.is_object() || !grant.contains("host") || !grant["host"].is_string() || !grant.contains("port") ||
      !grant["port"].is_number_integer())
    return Error::Make(ErrorKind::kProtocol, "transfer grant without host and port: " + grant.dump());
  const int64_t port = grant["port"].get<int64_t>();
  if (port <= 0 || port > 65535) return Error::Make(ErrorKind::kProtocol, "transfer grant with a bad port");
  return std::make_pair(grant["host"].get<std::string>(), port);
}

// Entries that are not strings are skipped, and a missing list gives an empty result, which
// MoveGranted reports as an error.
std::vector<std::string> Granted(const Json& grant) {
  std::vector<std::string> ids;
  if (grant.is_object() && grant.contains("segments") && grant["segments"].is_array())
    for (const auto& s : grant["segments"])
      if (s.is_string()) ids.push_back(s.get<std::string>());
  return ids;
}

}  // namespace

Json OneFilePackage(const std::string& project_id, const std::vector<std::string>& receivers,
                    const std::string& name, uint64_t size, const std::string& title) {
  // The counters describe the one entry in "files": a single regular file and no folders. size and
  // origin_size are the same number.
  return Json{{"project_id", project_id}, {"title", title}, {"notes", ""}, {"num_files", 1},
              {"num_files_file", 1}, {"num_files_dir", 0}, {"num_files_dir_blank", 0},
              {"receivers", receivers},
              {"files", Json::array({Json{{"name", name}, {"size", size}, {"type", kFileTypeRegular}, {"path", ""},
                                          {"origin_size", size}}})}};
}

// Runs the segments one after another and stops at the first failure; the caller then gets only
// the error, not the list of segments already moved.
Result<Moved> MoveGranted(const Json& grant, const std::string& op, const std::string& dir,
                          const std::string& ubexcp, int64_t backend) {
  auto at = Endpoint(grant);
  if (!at.ok()) return at.error();
  Moved m;
  m.segments = Granted(grant);
  // An empty grant is an error, so each round in UploadFile and DownloadFile that goes on has
  // moved something.
  if (m.segments.empty()) return Error::Make(ErrorKind::kProtocol, op + ": no segment granted");
  for (const auto& seg : m.segments) {
    const auto t0 = std::chrono::steady_clock::now();
    // Allows half an hour per segment in place of the default two minutes of UbexcpRun.
    auto r = RunUbexcp({.bin = ubexcp, .op = op, .host = at->first, .port = at->second, .segment = seg, .dir = dir,
                        .backend = backend, .limit = std::chrono::seconds(1800)});
    if (!r.ok()) return r.error();
    m.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return m;
}

Result<std::vector<Json>> SendSegments(RoadClient& c, const SegmentPlan& plan, const std::string& dir,
                                       const std::string& ubexcp, int64_t backend,
                                       std::optional<std::vector<std::string>> segments) {
  std::vector<Json> grants;
  std::vector<std::string> want;
  // A list given by the caller is requested as it stands, finished segments included. Only without
  // one is the service asked what is still open.
  if (segments) {
    want = *segments;
  } else {
    auto st = c.FileState(plan.file_id);
    if (!st.ok()) return st.error();
    const auto done = FinishedSegments(*st);
    const std::set<std::string> finished(done.begin(), done.end());
    for (const auto& id : plan.Ids())
      if (!finished.count(id)) want.push_back(id);
  }
  // An upload request without segments is what CloseUpload sends, so none may go out here. The
  // empty result also tells UploadFile that nothing is left to send.
  if (want.empty()) return grants;
  Json req{{"op", "upload"}, {"segments", want}, {"ubex_backend", backend}};
  auto grant = c.RequestTransfer(plan.file_id, req);
  if (!grant.ok()) return grant.error();
  auto moved = MoveGranted(*grant, "put", dir, ubexcp, backend);
  if (!moved.ok()) return moved.error();
  grants.push_back(std::move(*grant));
  return grants;
}

namespace {

// The job finished and every one of its segments with it.
bool AllFinished(const Json& state) {
  if (!state.contains("job") || !state["job"].is_object()) return false;
  const Json& job = state["job"];
  if (job.value("state", int64_t{-1}) != kFileJobFinished || !job.contains("segments") || !job["segments"].is_array())
    return false;
  // The expected count comes from the file record, not from the job's own list: with NumSegs 3, a
  // job listing two segments, both finished, is not done yet.
  const int64_t want = state.contains("file") ? state["file"].value("NumSegs", int64_t{0}) : 0;
  return static_cast<int64_t>(FinishedSegments(state).size()) == want && job["segments"].size() == static_cast<size_t>(want);
}

}  // namespace

Result<Json> WaitFileFinished(RoadClient& c, const std::string& file_id, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  Json last;
  for (;;) {
    auto st = c.FileState(file_id);
    if (!st.ok()) return st.error();
    last = std::move(*st);
    if (AllFinished(last)) return last;
    // Checked after the poll, so the state is read at least once even with a limit of 0. A failed
    // FileState call ends the wait at once instead of being retried.
    if (std::chrono::steady_clock::now() >= end)
      return Error::Make(ErrorKind::kTimeout, "file " + file_id + " not finished: " + last.dump().substr(0, 400));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

Status CloseUpload(RoadClient& c, const std::string& file_id) {
  Json close{{"op", "upload"}};
  auto r = c.RequestTransfer(file_id, close);
  if (!r.ok()) return Error::Make(r.error().kind, "closing the upload: " + r.error().message, r.error().code);
  return Status::Ok();
}

Result<UploadResult> UploadFile(RoadClient& c, const UploadOptions& o) {
  struct stat sb {};
  if (stat(o.path.c_str(), &sb) != 0) return Error::Make(ErrorKind::kIo, "cannot read " + o.path);
  const auto size = static_cast<uint64_t>(sb.st_size);
  // "/tmp/a.bin" gives "a.bin". For a path without a slash npos + 1 wraps to 0 and the whole
  // string is the name.
  const std::string name = o.path.substr(o.path.find_last_of('/') + 1);
  UploadResult out;
  auto pkg = c.CreatePackage(OneFilePackage(o.project_id, o.receivers, name, size, o.title));
  if (!pkg.ok()) return pkg.error();
  out.package = std::move(*pkg);
  // The segment plan is the service's choice and arrives in this entry, so the file can be cut
  // only after the package exists.
  if (!out.package.contains("files") || !out.package["files"].is_array() || out.package["files"].size() != 1)
    return Error::Make(ErrorKind::kProtocol, "package answer without its one file: " + out.package.dump());
  auto plan = PlanOf(out.package["files"][0]);
  if (!plan.ok()) return plan.error();
  out.plan = std::move(*plan);
  if (auto st = SplitFile(o.path, out.plan, o.work_dir); !st.ok()) return st.error();
  // A node may grant part of what was asked; ask again for the rest.
  for (int round = 0; round < 8; ++round) {
    auto sent = SendSegments(c, out.plan, o.work_dir, o.ubexcp, o.backend);
    if (!sent.ok()) return sent.error();
    if (sent->empty()) break;
    for (auto& g : *sent) out.grants.push_back(std::move(g));
    // The node reports each segment through the zone; wait for the reports.
    auto done = WaitFileFinished(c, out.plan.file_id, o.finish_limit);
    // A failed wait does not end the upload: the next round asks for whatever is still unfinished.
    // If 3 of 4 segments were granted, this round waits out finish_limit and the next one requests
    // the fourth.
    if (done.ok()) {
      out.state = std::move(*done);
      break;
    }
  }
  // Still null when SendSegments found nothing left to send or the eight rounds ran out. One last
  // wait then fetches the final state or gives the error to return.
  if (out.state.is_null()) {
    auto done = WaitFileFinished(c, out.plan.file_id, o.finish_limit);
    if (!done.ok()) return done.error();
    out.state = std::move(*done);
  }
  // Sent only once every segment is reported finished, as the wait above has established.
  if (auto st = CloseUpload(c, out.plan.file_id); !st.ok()) return st.error();
  return out;
}

Result<std::vector<Json>> DownloadFile(RoadClient& c, const DownloadOptions& o) {
  auto st = c.FileState(o.file_id);
  if (!st.ok()) return st.error();
  if (!st->contains("file")) return Error::Make(ErrorKind::kProtocol, "file state without the file record");
  auto plan = PlanOf((*st)["file"]);
  if (!plan.ok()) return plan.error();
  std::vector<Json> grants;
  std::set<std::string> have;
  const auto ids = plan->Ids();
  // Each round requests what is not held yet and lists the rest as done_segs: of 5 segments with 3
  // granted first, the second round asks for 2. A file with no segments skips the loop and ends up
  // as an empty output file.
  for (int round = 0; round < 8 && have.size() < ids.size(); ++round) {
    std::vector<std::string> want;
    for (const auto& id : ids)
      if (!have.count(id)) want.push_back(id);
    Json req{{"op", "download"}, {"segments", want}, {"done_segs", std::vector<std::string>(have.begin(), have.end())},
             {"ubex_backend", o.backend}};
    auto grant = c.RequestTransfer(o.file_id, req);
    if (!grant.ok()) return grant.error();
    auto moved = MoveGranted(*grant, "get", o.work_dir, o.ubexcp, o.backend);
    if (!moved.ok()) return moved.error();
    for (const auto& seg : moved->segments) have.insert(seg);
    grants.push_back(std::move(*grant));
  }
  // Reached with segments missing only when eight rounds of partial grants were not enough.
  if (have.size() < ids.size()) return Error::Make(ErrorKind::kProtocol, "download of " + o.file_id + " incomplete");
  // The closing request: nothing more to move, every segment held.
  Json close{{"op", "download"}, {"segments", Json::array()}, {"done_segs", ids}, {"ubex_backend", o.backend}};
  // Goes through Transfer directly, so the status is checked here, and any refusal becomes
  // kUnavailable whatever its status.
  auto closed = c.Transfer("POST", "/files/" + o.file_id + "/transfer", &close);
  if (!closed.ok()) return closed.error();
  if (closed->status != 200)
    return Error::Make(ErrorKind::kUnavailable, "closing the download of " + o.file_id + ": status " +
                                                    std::to_string(closed->status) + " " + closed->body.substr(0, 200),
                       static_cast<int>(closed->Errno()));
  // The output file is first touched here, after the service has accepted the closing request; a
  // failure before this point leaves an existing file at that path unchanged.
  if (auto j = JoinSegments(*plan, o.work_dir, o.out); !j.ok()) return j.error();
  return grants;
}

}  // namespace tarni::e2e
