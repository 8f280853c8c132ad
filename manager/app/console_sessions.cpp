// The console's routes over users' sessions: kick-outs (with the kick-out
// mail), a company's reload and the users' sign-in states.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "manager/app/audit.h"
#include "manager/app/console_kit.h"
#include "manager/app/notifier.h"
#include "manager/models/keys.h"
#include "utils/appkit/applog.h"
#include "utils/appkit/cache/cache.h"
#include "utils/utils/json/json.h"
#include "utils/utils/thread/bounded_writer.h"

namespace tarni::manager::app {
namespace {

constexpr const char* kTextKicked = "踢出用户";
// Used twice by MailKickOut: looked up in the user's subscriptions and sent as the event type, so
// both sides must spell it alike.
constexpr const char* kEvKickout = "account_kickout";

struct AccountReq {
  std::string account;
  TARNI_JSON(s, f) { f("account", s.account); }
};

struct CompanyReq {
  std::string company_id;
  TARNI_JSON(s, f) { f("company_id", s.company_id); }
};

// KickOut ends one user's sessions before it answers and queues only the mail; KickOutCompany
// queues the ending itself, so its success means accepted, not finished. Both put their jobs on
// the one background_ queue.
class Sessions : public ConsoleRoutes {
 public:
  explicit Sessions(const WebDeps& d)
      : ConsoleRoutes(d),
        notifier_(d.notification_url, d.service_key, d.notification_timeout),
        background_({"console background", 100, utils::thread::WhenFull::kDrop},
                    [](std::function<void()>& job) {
                      // Jobs log their own failures, so the worker is told of success whatever
                      // happened inside.
                      job();
                      return utils::Status{};
                    }) {}

  void KickOut(http::Context& c) {
    AccountReq req;
    if (!json::Decode(c.req.body, req).ok() || req.account.empty()) return Fail(c, 400, kErrBadParam);
    auto found = store().GetUserInfoByEmailNoCache(req.account, "");
    if (!found.ok()) return Fail(c, 500, kErrInternal);
    // A reference into found, valid only as long as found lives.
    auto& user = *found;
    if (!user) return Fail(c, 500, kErrNoUser);
    user->password.clear();
    // Not ended is not done: no mail, no audit row, and the caller is told
    // that the sessions may still be live.
    if (auto st = store().EndUserSessions(user->id); !st.ok()) return Fail(c, 500, kErrSessionsLive);
    // Returns nothing: a mail that cannot be sent is only logged, and the kick-out is still
    // audited and answered as done.
    MailKickOut(user->id);
    LogOp row = AuditRow(c.req, kActionUserKicked, kTextKicked);
    row.to_user_id = user->id;
    row.to_user_name = user->name;
    SaveAudit(store(), row);
    Done(c);
  }

  void KickOutCompany(http::Context& c) {
    CompanyReq req;
    if (!json::Decode(c.req.body, req).ok() || req.company_id.empty()) return Fail(c, 400, kErrBadParam);
    auto users = store().GetUsersByCompanyID(req.company_id);
    if (!users.ok()) {
      APPLOG_ERROR("kick_out_by_company " << req.company_id << ": " << users.error().message);
      return Fail(c, 500, kErrInternal);
    }
    // The sessions are ended after the answer: a Redis that cannot be
    // reached now would end none of them.
    if (auto st = cache::Ping(); !st.ok()) {
      APPLOG_ERROR("kick_out_by_company " << req.company_id << ": Redis cannot be reached: " << st.error().message);
      return Fail(c, 500, kErrSessionsLive);
    }
    // Only the ids are kept, since users is gone by the time the job runs. A company without users
    // queues an empty job and is answered as done.
    std::vector<std::string> ids;
    for (const auto& u : *users) ids.push_back(u.id);
    // The job holds the bare store pointer and copies of the rest, nothing of the request; the
    // store must therefore outlive the queued jobs.
    Store* s = d_.store;
    const std::string company = req.company_id;
    auto queued = background_.Put([s, ids, company] {
      // One user's failure does not stop the others; it shows only in the log, as the caller has
      // been answered.
      for (const auto& id : ids)
        if (auto st = s->EndUserSessions(id); !st.ok())
          APPLOG_ERROR("kick_out_by_company " << company << ": user " << id << ": " << st.error().message);
    });
    // A job that was not taken ends no session, so the caller must not be told it succeeded.
    if (!queued.ok()) return Fail(c, 500, kErrInternal);
    Done(c);
  }

  void ReloadCompany(http::Context& c) {
    if (auto st = store().CompanyReload(c.req.Param("company_id")); !st.ok()) {
      APPLOG_ERROR("reload_company: " << st.error().message);
      return Fail(c, 500, kErrInternal);
    }
    Done(c);
  }

  void UserAppStatus(http::Context& c) {
    const auto ids = c.req.query.Values("user_id_list");
    // Ids that are no object ids have no sessions: the store refuses them
    // (they would become part of a key pattern), so they are answered here.
    std::vector<std::string> valid;
    // Order and duplicates are kept, which the merge below depends on.
    for (const auto& id : ids)
      if (keys::IsObjectId(id)) valid.push_back(id);
    auto found = store().GetUserAppStatus(valid);
    if (!found.ok()) return Fail(c, 500, kErrInternal);
    std::vector<UserStatus> out;
    // Index into the store's answer, which must hold one status per valid id in the order given.
    // For ids A, x, B with x malformed, valid is A, B and the output is found[0], x with both
    // flags false, found[1].
    size_t next = 0;
    for (const auto& id : ids) {
      // Must be the same test that filled valid, or next would pair ids with other users'
      // statuses.
      if (keys::IsObjectId(id)) out.push_back((*found)[next++]);
      else out.push_back(UserStatus{id, false, false});
    }
    c.Json(200, json::Value{{"user_status", json::ToValue(out)}}.dump());
  }

 private:
  // The kick-out mail, when the user's settings subscribe to it: posted to
  // the notification program on the background worker.
  void MailKickOut(const std::string& user_id) {
    auto read = store().GetSettingEvents(user_id);
    if (!read.ok()) {
      APPLOG_ERROR("kick-out mail of user " << user_id << " not sent: settings unreadable: " << read.error().message);
      return;
    }
    const auto& settings = *read;
    // No settings or no subscription list counts as not subscribed and ends quietly; only failures
    // are logged.
    if (!settings || !settings->sub_pkgevts) return;
    const auto& subs = *settings->sub_pkgevts;
    if (std::find(subs.begin(), subs.end(), kEvKickout) == subs.end()) return;
    auto user_read = store().GetUserInfo(user_id);
    if (!user_read.ok() || !user_read->has_value()) {
      APPLOG_ERROR("kick-out mail of user " << user_id << " not sent: user unreadable");
      return;
    }
    const auto& user = *user_read;
    // Tested after the subscription, so a missing URL is logged only for users who would have been
    // mailed.
    if (!notifier_.configured()) {
      APPLOG_ERROR("kick-out mail of user " << user_id << " not sent: [rpc] notification_url is empty");
      return;
    }
    PkgEventsNofityReq ev;
    ev.users.push_back(UserInfoPub{user->id, user->name, user->language, user->time_zone, user->email,
                                   settings->pub_methods.value_or(std::vector<std::string>{}), ""});
    // The time of queueing; a job that waits still reports this moment.
    ev.ev_time = NowUnix();
    ev.ev_type = kEvKickout;
    // The body is encoded now and the job owns its copies, because user_id is a reference that may
    // not outlive this call.
    auto queued = background_.Put([notifier = notifier_, body = json::Encode(ev), user_id] {
      auto rsp = notifier.Post(kNotifyPackageEvents, body);
      if (!rsp.ok()) APPLOG_ERROR("kick-out mail of user " << user_id << ": " << rsp.error().message);
      else if (rsp->status != 200)
        APPLOG_ERROR("kick-out mail of user " << user_id << ": the notification service answered " << rsp->status);
    });
    // The sessions have already ended here, so a lost mail does not fail the request.
    if (!queued.ok()) APPLOG_ERROR("kick-out mail of user " << user_id << " dropped: " << queued.error().message);
  }

  Notifier notifier_;
  // The work a route hands off after answering (company kick-outs, mails).
  utils::thread::BoundedWriter<std::function<void()>> background_;
};

}  // namespace

void InstallSessionRoutes(const http::RouterGroup& priv, const WebDeps& d) {
  // One instance serves all four routes, which is what makes them share one queue.
  auto sessions = std::make_shared<Sessions>(d);
  priv.POST("/kick_out", Bind(sessions, &Sessions::KickOut));
  priv.POST("/kick_out_by_company", Bind(sessions, &Sessions::KickOutCompany));
  priv.POST("/reload_company/:company_id", Bind(sessions, &Sessions::ReloadCompany));
  priv.GET("/user_app_status", Bind(sessions, &Sessions::UserAppStatus));
}

}  // namespace tarni::manager::app
