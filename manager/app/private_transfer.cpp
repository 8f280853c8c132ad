/*
 * Answers HTTP questions about sessions, workspaces, members, users, zones and quotas from the
 * shared store, and turns package events into mail requests. The handlers keep one distinction
 * throughout: a store that could not be read is a 500, while a record that does not exist has its
 * own answer (a 0, a 404, an empty record or a negative code). Package events take the longest
 * path: under a per-package lock the recipients are gathered and the download links stored, then
 * the finished JSON body goes to a queue whose workers post it after the lock is released. The
 * caller therefore learns whether the body could be built, not whether the mail request was
 * delivered.
 */
#include "manager/app/private_transfer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>

#include "manager/app/notifier.h"
#include "manager/models/keys.h"
#include "utils/appkit/appkit.h"
#include "utils/appkit/applog.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/config/ini.h"
#include "utils/utils/http/client.h"
#include "utils/utils/json/json.h"
#include "utils/utils/pool/worker_pool.h"
#include "wire/manager/records.h"
#include "wire/transfer/records.h"

namespace tarni::manager::app {

namespace http = utils::http;
namespace json = utils::json;
namespace cache = appkit::cache;

namespace {

// The package-event lock: 3 s expiry, 10 tries 500 ms apart.
constexpr long long kPackageLockSeconds = 3;
// The tries must outlast the expiry: the tenth starts about 4.5 s after the first, so a lock left
// behind by a dead holder (3 s) runs out while a waiter is still trying.
constexpr int kPackageLockTries = 10;
// Package-event mails waiting at most, and the workers posting them.
constexpr int kNotifyWorkers = 2;
// Each waiting entry is a whole encoded request with package and recipients, so this number also
// bounds the memory held while the notification service is slow.
constexpr int kNotifyQueue = 256;


// The non-empty parts of "a,b,c".
std::vector<std::string> SplitIds(const std::string& raw) {
  // Dropping empty parts means "a,,b" yields two ids, so callers that match answers by position
  // must count only the non-empty ones.
  std::vector<std::string> out = utils::config::SplitList(raw);
  std::erase_if(out, [](const std::string& id) { return id.empty(); });
  return out;
}

// A whole decimal integer, or nothing.
std::optional<int64_t> ParseInt(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both tests are needed: from_chars reports overflow and text without digits through ec, but
  // accepts "12x" as 12 and only shows the rest through end. A leading space or "+" is refused,
  // "-5" is accepted, so range checks are left to the caller.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

using UserAnswer = wire::manager::UserAnswer;

// The record is filled by position, so this order has to follow the field order of UserAnswer.
// Most fields are handed over without names, and two swapped strings would still compile.
UserAnswer AnswerOf(const UserInfoEx& u, bool black) {
  return UserAnswer{u.id,         u.name,   u.language,      u.time_zone, u.email,   u.mobile_phone,
                    u.company,    u.company_id, u.product_code, u.pic_url,   u.create_at, u.account,
                    u.role,       u.company_role, u.sg_id,      black ? 1 : 0};
}

// Body of the keepalive call, read from {"user_id": "..."}.
struct KeepaliveReq {
  std::string user_id;
  TARNI_JSON(s, f) { f("user_id", s.user_id); }
};

using PermissionAnswer = wire::manager::MemberCheckAnswer<ProjectPermission>;

// One object serves all the routes and holds no per-request state, so handlers can run side by
// side as far as its members allow. The pool's callback captures this, so the object must stay at
// one address; it is created by make_shared and never copied or moved.
class PrivateTransfer {
 public:
  explicit PrivateTransfer(const WebDeps& d)
      : d_(d),
        notifier_(d.notification_url, d.service_key, d.notification_timeout),
        notify_(kNotifyWorkers, [this](std::string body) { return PostNotify(body); }, kNotifyQueue) {
    // Started in the constructor body, when every member exists, because a worker may call
    // PostNotify at once.
    notify_.Start();
  }

  // A1: a live session of type 1, renewed by the check. A check that could
  // not ask Redis is 500, never "not signed in".
  void Auth(http::Context& c) {
    auto s = CheckSession(*d_.store, c.req);
    // A 401 is the one failure that counts as an answer and becomes ret 0; any other keeps its own
    // status and code.
    if (!s.ok() && s.error().status != 401) return Fail(c, s.error().status, s.error().code);
    c.Json(200, json::Value{{"ret", s.ok() ? 1 : 0}}.dump());
  }

  // A2: the token is the one of the user's current client binding.
  void ChkAppActive(http::Context& c) {
    auto r = d_.store->ChkAppActive(c.req.Header("x-us-token"));
    if (!r.ok()) {
      APPLOG_ERROR("binding check: Redis failed: " << r.error().message);
      return Fail(c, 500, kErrInternal);
    }
    c.Json(200, json::Value{{"ret", r->first ? 1 : 0}}.dump());
  }

  // A3: 1 or 0 per listed user, in order; "archive" has no entry.
  void ChkProjectUser(http::Context& c) {
    const std::string& project = c.req.Query("project_id");
    const std::string& users = c.req.Query("users_id");
    if (project.empty() || users.empty()) return Fail(c, 400, kErrBadParam);
    json::Value out = json::Value::array();
    // One failed read discards the whole list, so a caller never gets a shortened array. For
    // "u1,archive,,u2" the answer has two entries, for u1 and u2.
    for (const auto& u : SplitIds(users)) {
      if (u == "archive") continue;
      auto member = d_.store->ChkGetMembers(project, u);
      if (!member.ok()) {
        APPLOG_ERROR("members of workspace " << project << " could not be read");
        return Fail(c, 500, kErrInternal);
      }
      out.push_back(member->has_value() ? 1 : 0);
    }
    c.Json(200, out.dump());
  }

  // A4: the workspace record.
  void Project(http::Context& c) {
    const std::string& id = c.req.Param("id");
    if (id.empty()) return Fail(c, 400, kErrBadParam);
    // The result has two layers: the outer one says whether the read worked (else 500), the inner
    // optional whether the workspace exists (else 404). Test them in that order, since the
    // optional exists only after a successful read.
    auto p = d_.store->GetProject(id, ProjectQuery{});
    if (!p.ok()) {
      APPLOG_ERROR("workspace " << id << ": " << p.error().message);
      return Fail(c, 500, kErrInternal);
    }
    if (!p->has_value()) return Fail(c, 404, kErrNoProject);
    c.Json(200, json::Encode(**p));
  }

  // A5: the member's permission and the codes of his role.
  void MemberPermission(http::Context& c) {
    const std::string& project = c.req.Param("id");
    const std::string& user = c.req.Query("user_id");
    if (project.empty() || user.empty()) return Fail(c, 400, kErrBadParam);
    auto member = d_.store->ChkGetMembers(project, user);
    if (!member.ok()) {
      APPLOG_ERROR("members of workspace " << project << " could not be read");
      return Fail(c, 500, kErrInternal);
    }
    if (!member->has_value()) return Fail(c, 404, kErrNotMember);
    // The codes are looked up by the role in the membership just read, so the membership check has
    // to come first.
    auto codes = d_.store->GetAllPermissions((*member)->role_id, user, project);
    if (!codes.ok()) {
      APPLOG_ERROR("permissions of " << user << " in workspace " << project << " could not be read");
      return Fail(c, 500, kErrInternal);
    }
    PermissionAnswer a{(*member)->permission, std::move(*codes)};
    c.Json(200, json::Encode(a));
  }

  // A6: one record per listed id, in order.
  void UserInfo(http::Context& c) {
    const std::string& raw = c.req.Query("users_id");
    if (raw.empty()) return Fail(c, 400, kErrBadParam);
    std::vector<UserAnswer> out;
    for (const auto& id : SplitIds(raw)) {
      auto u = d_.store->GetUserInfo(id);
      if (!u.ok()) return Fail(c, 500, kErrInternal);
      if (!u->has_value()) {
        // The placeholder keeps the answer aligned with the ids: leaving it out would shift every
        // later record onto the wrong user.
        out.push_back(UserAnswer{});  // an unknown id: every field empty
        continue;
      }
      auto black = d_.store->IsBlaskUser(id);
      if (!black.ok()) return Fail(c, 500, kErrInternal);
      out.push_back(AnswerOf(**u, *black));
    }
    c.Json(200, json::Encode(out));
  }

  // A7: the zone with its secret key (this group requires the service key;
  // the body is never logged). An unknown zone is the empty record.
  void ZoneA(http::Context& c) {
    const std::string& id = c.req.Param("id");
    if (id.empty()) return Fail(c, 400, kErrBadParam);
    auto z = d_.store->GetZoneA(id);
    // A zone that could not be read is no unknown zone.
    if (!z.ok()) return Fail(c, 500, kErrInternal);
    // The type is qualified because inside this class plain ZoneA names the handler. An unknown
    // zone is still a 200, so the caller must look at the record's content.
    c.Json(200, json::Encode(z->has_value() ? **z : manager::ZoneA{}));
  }

  // A8: whether the user may move `size` bytes, as {"ret": n}.
  void CheckOp(http::Context& c) {
    // Refusals travel in the 200 body too: 1 allows the move, and the negative values are listed
    // by their tests in CheckOpRet.
    auto ret = CheckOpRet(c.req);
    // A store that failed is no answer of the check: the caller must not
    // take it for "not allowed" or "allowed".
    if (!ret.ok()) return Fail(c, 500, kErrInternal);
    c.Json(200, json::Value{{"ret", *ret}}.dump());
  }

  // A9: the package event's mails, posted to the notification program in
  // the background.
  void PkgEvents(http::Context& c) {
    PkgEventsReq ev;
    if (!json::Decode(c.req.body, ev).ok() || ev.package.id.empty()) return Fail(c, 400, kErrBadParam);
    auto project = d_.store->GetProject(ev.package.project_id, ProjectQuery{});
    if (!project.ok()) {
      APPLOG_ERROR("package event " << ev.ev_type << ": workspace " << ev.package.project_id << ": "
                                    << project.error().message);
      return Fail(c, 500, kErrInternal);
    }
    if (!project->has_value()) return Fail(c, 400, kErrBadParam);
    // The key holds the package id alone, so events of different types for one package also wait
    // for each other.
    const std::string lock_key = keys::LockPackage(ev.package.id);
    // Waits in the request itself, for around 5 s at worst. The returned value is what LockEnd
    // needs to release this lock.
    auto lock = cache::LockStart(lock_key, kPackageLockSeconds, kPackageLockTries);
    if (!lock.ok()) {
      if (!lock.error().Is(utils::ErrorKind::kLockBusy)) {
        // Redis failed: the event is not dropped as a duplicate, the caller is told.
        APPLOG_ERROR("package event " << ev.ev_type << " of package " << ev.package.id
                                      << ": its lock could not be asked for: " << lock.error().message);
        return Fail(c, 500, kErrInternal);
      }
      APPLOG_WARNING("package event " << ev.ev_type << " of package " << ev.package.id
                                      << " dropped: its lock is held (" << lock.error().message << ")");
      return c.Json(200, "\"\"");
    }
    // Only building the body and storing its records happens under the lock; posting is left to
    // the workers. The lock is released before the result is examined, so a failed build frees it
    // as well. A failed release is only logged, since the lock expires by itself.
    auto body = FanOut(ev);
    if (auto st = cache::LockEnd(lock_key, *lock); !st.ok())
      APPLOG_WARNING("package event lock of " << ev.package.id << ": " << st.error().message);
    if (!body.ok()) {
      APPLOG_ERROR("package event " << ev.ev_type << " of package " << ev.package.id
                                    << " not mailed: " << body.error().message);
      return Fail(c, 500, kErrInternal);
    }
    // An empty optional means nobody is to be mailed, which is answered like a queued event.
    // PutNoWait keeps the request from waiting on the queue; if it fails, the mail is lost with a
    // log line and the answer stays 200.
    if (*body) {
      if (auto st = notify_.PutNoWait(std::move(**body)); !st.ok())
        APPLOG_ERROR("package event " << ev.ev_type << " of package " << ev.package.id
                                      << " not mailed: " << st.error().message);
    }
    c.Json(200, "\"\"");
  }

  // A10: the user's binding for 60 s and its session for 7200 s.
  void Keepalive(http::Context& c) {
    KeepaliveReq req;
    if (!json::Decode(c.req.body, req).ok()) return Fail(c, 400, kErrBadParam);
    auto kept = d_.store->DoKeepAlivePrivate(req.user_id);
    if (!kept.ok()) return Fail(c, 500, kErrInternal);
    // Both failures are 500, so only the error code tells a binding that could not be kept from a
    // store that failed.
    if (!*kept) return Fail(c, 500, kErrKeepAlive);
    c.Json(200, "null");
  }

 private:
  // Checks the parameters before any read, so -3 never depends on the store. A missing server
  // configuration gives -9 and a user without quota -4; an error result is kept for failed reads.
  utils::Result<int> CheckOpRet(const http::Request& req) {
    const std::string& user = req.Query("user_id");
    const auto op = ParseInt(req.Query("op_type"));
    const std::string& size_text = req.Query("size");
    // An empty size counts as 0, while a malformed one stays empty and is refused with -3.
    const auto size = size_text.empty() ? std::optional<int64_t>(0) : ParseInt(size_text);
    if (user.empty() || !op || (*op != 1 && *op != 2) || !size || *size < 0) return -3;
    auto config_read = d_.store->GetServerConfig();
    if (!config_read.ok()) return config_read.error();
    if (!config_read->has_value()) return -9;
    const ServerConfig* config = &**config_read;
    auto quota_read = d_.store->GetUserQuotaReal(user, appkit::GetNowUTC("%Y-%m-%d %H:%M:%S"));
    if (!quota_read.ok()) return quota_read.error();
    if (!quota_read->has_value()) return -4;
    const UserQuota* quota = &**quota_read;
    // The limits are compared as doubles because they are scaled by configured factors, and a huge
    // size would overflow an integer sum. Beyond 2^53 single units are no longer exact.
    const double n = static_cast<double>(*size);
    if (*op == 2) {
      // The balance may go below zero by over_draw_n times the traffic bought. With over_draw_n 1
      // and 100 bought the floor is -100: from 30 available, size 130 lands on -100 and passes,
      // 131 gives -2.
      const double floor = -config->over_draw_n * static_cast<double>(quota->traffic_buy_all);
      if (static_cast<double>(quota->available_traffic) - n < floor) return -2;
    } else if (config->max_available_traffic > 0) {
      // Op 1 tests used space instead, and a maximum of 0 or less means no limit. With size_n 2,
      // 50 used and a maximum of 100, size 25 reaches exactly 100 and passes, while 26 makes 102
      // and gives -1.
      if (static_cast<double>(quota->use_size) + config->size_n * n > static_cast<double>(config->max_available_traffic))
        return -1;
    }
    return 1;
  }

  // The notification request of one event, or none when nobody is mailed;
  // an error when a record could not be read or stored (nothing is mailed).
  utils::Result<std::optional<std::string>> FanOut(const PkgEventsReq& ev) {
    // Returned as a success without a value, which the caller must keep apart from an error.
    const std::optional<std::string> nobody;
    const Package& pkg = ev.package;
    const std::string sender = pkg.sender ? pkg.sender->user.id : "";
    // Nobody is mailed when the sender deleted the package himself. Without a known sender the
    // test is skipped and the event goes on to the users.
    if (ev.ev_type == "upload_pkg_delete" && ev.upload_pkg_delete && ev.upload_pkg_delete->deleted_by &&
        !sender.empty() && ev.upload_pkg_delete->deleted_by->id == sender)
      return nobody;
    PkgEventsNofityReq out;
    out.package = pkg;
    out.ev_time = ev.ev_time;
    out.ev_type = ev.ev_type;
    static_cast<EvTypeContent&>(out) = ev;
    const bool is_new = ev.ev_type == "new";
    // Read once per event, so all its links carry the same host.
    const std::string link_host = is_new ? d_.link_host->Get() : std::string();
    for (const auto& id : ev.users) {
      auto user = d_.store->GetUserInfo(id);
      if (!user.ok()) return user.error();
      // Unknown users, users without settings and users not subscribed to this event type are
      // passed over; only a failed read ends the whole event.
      if (!user->has_value()) continue;
      auto settings_read = d_.store->GetSettingEvents(id);
      if (!settings_read.ok()) return settings_read.error();
      const auto& settings = *settings_read;
      if (!settings || !settings->sub_pkgevts) continue;
      const auto& subs = *settings->sub_pkgevts;
      if (std::find(subs.begin(), subs.end(), ev.ev_type) == subs.end()) continue;
      const UserInfoEx& u = **user;
      UserInfoPub pub{u.id, u.name, u.language, u.time_zone, u.email,
                      settings->pub_methods.value_or(std::vector<std::string>{}), ""};
      // Each recipient gets a token of his own. Without one the mail still goes out, with an empty
      // link. The record is cached before the link is set, so the stored copy has an empty
      // url_pkg_download.
      if (is_new) {
        auto token = appkit::GetToken();
        if (!token) {
          APPLOG_ERROR("no download link for user " << id << " of package " << pkg.id << ": no random token");
        } else if (auto st = d_.store->CachePkgDownload(*token, PkgDownload{pub, pkg, ev.ev_time, ev.ev_type});
                   !st.ok()) {
          // A mailed link that leads nowhere is worse than no mail now.
          return st.error();
        } else {
          pub.url_pkg_download = link_host + d_.pkg_download_path + *token;
        }
      }
      out.users.push_back(std::move(pub));
    }
    if (out.users.empty()) return nobody;
    // Runs after the loop, when the list is complete with its links. The users are copied, not
    // moved, because the request encoded below still needs them.
    if (is_new)
      if (auto st = d_.store->CacheDownloadUsers(pkg.id, DownloadUser{out.users, sender}); !st.ok())
        return st.error();
    if (!sender.empty()) {
      auto monitors = d_.store->GetDefaultNotification(sender);
      if (!monitors.ok()) return monitors.error();
      if (monitors->has_value()) {
        // Cleared before the users move into the request, so the encoded body carries no monitor
        // passwords.
        for (auto& m : (*monitors)->users) m.password.clear();
        out.email_monitor = std::move((*monitors)->users);
      }
    }
    return std::optional<std::string>(json::Encode(out));
  }

  // Runs on the pool's threads, so two posts can be under way at once and events may arrive in
  // another order than they were queued.
  utils::Status PostNotify(const std::string& body) {
    if (!notifier_.configured()) {
      APPLOG_ERROR("package event not mailed: [rpc] notification_url is empty");
      // Reported as success: with no address configured the body is logged as not mailed and
      // dropped.
      return {};
    }
    auto rsp = notifier_.Post(kNotifyPackageEvents, body);
    if (!rsp.ok()) {
      APPLOG_ERROR("package event not mailed: " << rsp.error().message);
      return rsp.error();
    }
    // Exactly 200 counts as delivered; another 2xx answer is treated as a failure too.
    if (rsp->status != 200) {
      APPLOG_ERROR("package event not mailed: notification service answered " << rsp->status);
      return utils::Error{utils::ErrorKind::kProtocol, rsp->status, "notification service answered"};
    }
    return {};
  }

  WebDeps d_;
  Notifier notifier_;
  // Declared last so that it is destroyed first, while the notifier_ its callback uses still
  // exists.
  utils::pool::WorkerPool<std::string> notify_;
};

}  // namespace

void InstallPrivateTransfer(const http::RouterGroup& priv, const WebDeps& d) {
  auto p = std::make_shared<PrivateTransfer>(d);
  // Holds p by reference, which is fine only because h is used within this function; the handlers
  // are bound to the shared object.
  auto h = [&p](void (PrivateTransfer::*fn)(http::Context&)) { return Bind(p, fn); };
  priv.GET("/auth", h(&PrivateTransfer::Auth));
  priv.GET("/chk_app_active", h(&PrivateTransfer::ChkAppActive));
  priv.GET("/chk_project_user", h(&PrivateTransfer::ChkProjectUser));
  priv.GET("/projects/:id", h(&PrivateTransfer::Project));
  priv.GET("/projects/:id/members/permission", h(&PrivateTransfer::MemberPermission));
  priv.GET("/user_info", h(&PrivateTransfer::UserInfo));
  priv.GET("/zones/:id", h(&PrivateTransfer::ZoneA));
  priv.GET("/check_op", h(&PrivateTransfer::CheckOp));
  // The only route here with its own body limit, 8u << 20 = 8388608 bytes, as an event carries the
  // whole package and its user list.
  priv.POST("/pkg_events", h(&PrivateTransfer::PkgEvents), http::RouteOptions{.max_body_bytes = 8u << 20});
  priv.POST("/keepalive", h(&PrivateTransfer::Keepalive));
}

}  // namespace tarni::manager::app
