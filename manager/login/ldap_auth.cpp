/*
 * Checks a directory password by binding with it, and pages through the directory to find users
 * without an account. Each sign-in or listing opens its own connection: Connect prepares a handle,
 * Bind authenticates it, and for a listing SearchPage is called on that same handle until the
 * cookie comes back empty. AutoRegister feeds the listed users to a callback, either on the
 * caller's thread or on the worker thread. The worker has one waiting slot guarded by a mutex; its
 * thread starts with the first request and is joined in the destructor.
 */
#include "manager/login/ldap_auth.h"

#include <ldap.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "utils/utils/log/log.h"

namespace tarni::manager::login {

namespace {

// Time to reach the server, and time of one operation (bind, one page).
constexpr int kConnectSeconds = 10;
constexpr int kOperationSeconds = 30;

// ldap_unbind_ext_s also frees a handle that was never bound, so early returns in Connect and Bind
// release everything through this deleter.
struct LdapClose {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using Handle = std::unique_ptr<LDAP, LdapClose>;

// Entries from ldap_first_entry and ldap_next_entry point into the result chain freed here, so
// none may be used after its Message is gone.
struct MessageFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MessageFree>;

std::string Text(int rc) { return ldap_err2string(rc); }

// Negative codes are the client library's own: the server was not reached,
// or stopped answering.
ErrorKind KindOf(int rc) {
  // LDAP_TIMEOUT is itself negative, so it has to be tested before the general rc < 0 case or
  // timeouts would be reported as kConnect.
  if (rc == LDAP_TIMEOUT) return ErrorKind::kTimeout;
  if (rc < 0) return ErrorKind::kConnect;
  return ErrorKind::kPermission;
}

Error BindError(int rc) { return Error::Make(KindOf(rc), "bind error: " + Text(rc), rc); }

// Differs from KindOf only for the server's own result codes: noSuchObject (32) for a wrong base
// DN is kStatement here, where a bind would give kPermission.
Error SearchError(int rc) {
  return Error::Make(rc < 0 ? KindOf(rc) : ErrorKind::kStatement, "search error: " + Text(rc), rc);
}

timeval Seconds(int s) { return timeval{s, 0}; }

// A handle's own TLS context starts without the installation's trusted CAs
// (ldap.conf TLS_CACERT / TLS_CACERTDIR, LDAPTLS_CACERT ...): they are
// copied from the library's defaults.
bool CopyTrustSettings(LDAP* ld) {
  for (int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR}) {
    char* value = nullptr;
    if (ldap_get_option(nullptr, option, &value) != LDAP_OPT_SUCCESS) continue;
    // A null value means the default is unset, which leaves nothing to copy and is no failure. The
    // string is the caller's to free, and that happens before the early return.
    bool ok = !value || ldap_set_option(ld, option, value) == LDAP_OPT_SUCCESS;
    ldap_memfree(value);
    if (!ok) return false;
  }
  return true;
}

// Sends nothing yet: ldap_initialize only parses the URL, and the first operation opens the
// connection. An unreachable server therefore shows up in SimpleBind, while a malformed URL fails
// here as kInvalidArgument.
Result<Handle> Connect(const LdapProfile& p) {
  LDAP* raw = nullptr;
  int rc = ldap_initialize(&raw, p.ldap_url.c_str());
  if (rc != LDAP_SUCCESS || !raw) return Error::Make(ErrorKind::kInvalidArgument, "bind error: " + Text(rc), rc);
  Handle ld(raw);
  int version = LDAP_VERSION3;
  timeval connect = Seconds(kConnectSeconds), op = Seconds(kOperationSeconds);
  // With referrals off the library does not go on to other servers by itself. The network timeout
  // limits connecting; the other one limits synchronous calls that take no timeout argument, such
  // as the bind.
  if (ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
      ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS ||
      ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &connect) != LDAP_OPT_SUCCESS ||
      ldap_set_option(raw, LDAP_OPT_TIMEOUT, &op) != LDAP_OPT_SUCCESS)
    return Error::Make(ErrorKind::kInternal, "bind error: cannot set the LDAP connection options");
  if (!p.Ldaps()) return ld;
  // The server's certificate is verified unless the profile switches it
  // off; the handle gets a TLS context of its own with that setting.
  int require_cert = p.insecure_skip_verify ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND;
  int is_server = 0;
  // NEWCTX must come last: it builds the TLS context from the options already set on the handle,
  // so a CA file or certificate requirement set after it would not be in that context.
  if (!CopyTrustSettings(raw) ||
      ldap_set_option(raw, LDAP_OPT_X_TLS_REQUIRE_CERT, &require_cert) != LDAP_OPT_SUCCESS ||
      ldap_set_option(raw, LDAP_OPT_X_TLS_NEWCTX, &is_server) != LDAP_OPT_SUCCESS)
    return Error::Make(ErrorKind::kInternal, "bind error: cannot set the TLS options of the LDAP connection");
  return ld;
}

// Returns the bare LDAP code because Bind must recognise LDAP_INVALID_DN_SYNTAX before turning a
// failure into an Error.
int SimpleBind(LDAP* ld, const std::string& dn, const std::string& password) {
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

// The first value of an attribute of the entry, "" when it has none.
std::string FirstValue(LDAP* ld, LDAPMessage* entry, const char* attr) {
  berval** values = ldap_get_values_len(ld, entry, attr);
  if (!values) return "";
  // Copied by length, so a value containing NUL bytes stays whole, and copied before the array is
  // freed.
  std::string v = values[0] ? std::string(values[0]->bv_val, values[0]->bv_len) : std::string();
  ldap_value_free_len(values);
  return v;
}

// The DN of the one entry under the base DN whose userPrincipalName is the
// account. The connection is anonymous here (the bind with the account as
// name failed); the search asks for two entries to tell one from several.
Result<std::string> DnOfPrincipal(LDAP* ld, const LdapProfile& p, const std::string& account) {
  const std::string filter = "(userPrincipalName=" + EscapeFilterValue(account) + ")";
  // "1.1" is the LDAP way to ask for no attributes; the DN comes with the entry anyway.
  char no_attrs[] = "1.1";
  char* attrs[] = {no_attrs, nullptr};
  timeval op = Seconds(kOperationSeconds);
  LDAPMessage* raw = nullptr;
  int rc = ldap_search_ext_s(ld, p.base_dn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 1, nullptr, nullptr,
                             &op, 2, &raw);
  // Takes ownership before rc is looked at, since a failed search can also leave a result to free.
  Message res(raw);
  // With three matches the server stops at the limit of two and reports this code; with exactly
  // two the search succeeds and the count below catches it. These refusals carry the same LDAP
  // code as a wrong password.
  if (rc == LDAP_SIZELIMIT_EXCEEDED)
    return Error::Make(ErrorKind::kPermission, "bind error: several directory entries have this userPrincipalName",
                       LDAP_INVALID_CREDENTIALS);
  if (rc != LDAP_SUCCESS) return Error::Make(KindOf(rc), "bind error: looking up the account: " + Text(rc), rc);
  int n = ldap_count_entries(ld, res.get());
  if (n == 0)
    return Error::Make(ErrorKind::kPermission, "bind error: no directory entry has this userPrincipalName",
                       LDAP_INVALID_CREDENTIALS);
  if (n != 1)
    return Error::Make(ErrorKind::kPermission, "bind error: several directory entries have this userPrincipalName",
                       LDAP_INVALID_CREDENTIALS);
  char* dn = ldap_get_dn(ld, ldap_first_entry(ld, res.get()));
  if (!dn) return Error::Make(ErrorKind::kProtocol, "bind error: the directory entry has no DN");
  std::string out = dn;
  ldap_memfree(dn);
  return out;
}

// A connection bound with the account (or the DN of its principal name).
Result<Handle> Bind(const LdapProfile& p, const std::string& account, const std::string& password) {
  if (account.empty()) return Error::Invalid("bind error: empty account", LDAP_INVALID_CREDENTIALS);
  // Checked before connecting: a server may answer success to a bind with a name and no password,
  // which would then pass for a sign-in.
  if (password.empty()) return Error::Invalid("bind error: empty password", LDAP_INVALID_CREDENTIALS);
  auto ld = Connect(p);
  if (!ld.ok()) return ld.error();
  int rc = SimpleBind(ld->get(), account, password);
  // Only a name the server cannot read as a DN leads to the lookup; a wrong password for a valid
  // DN goes straight to BindError. The lookup and the second bind reuse this connection.
  if (rc == LDAP_INVALID_DN_SYNTAX) {
    auto dn = DnOfPrincipal(ld->get(), p, account);
    if (!dn.ok()) return dn.error();
    rc = SimpleBind(ld->get(), *dn, password);
  }
  if (rc != LDAP_SUCCESS) return BindError(rc);
  return std::move(*ld);
}

// One page of a paged search (RFC 2696): the entries read and the cookie of
// the next page (empty after the last).
struct Page {
  std::vector<AdUser> users;
  std::string cookie;
};

// The cookie belongs to the search that produced it, so successive calls need the same connection,
// base DN and filter. The first call passes an empty cookie, sent as null.
Result<Page> SearchPage(LDAP* ld, const LdapProfile& p, const std::string& cookie) {
  berval cookie_bv{static_cast<ber_len_t>(cookie.size()), const_cast<char*>(cookie.data())};
  LDAPControl* page_control = nullptr;
  // Critical: a server that cannot page must refuse rather than answer a
  // truncated list.
  int rc = ldap_create_page_control(ld, static_cast<ber_int_t>(p.ldap_page_size), cookie.empty() ? nullptr : &cookie_bv,
                                    1, &page_control);
  if (rc != LDAP_SUCCESS) return SearchError(rc);
  LDAPControl* server_controls[] = {page_control, nullptr};
  char upn[] = "userPrincipalName", mail[] = "mail", display[] = "displayName";
  char* attrs[] = {upn, mail, display, nullptr};
  timeval op = Seconds(kOperationSeconds);
  LDAPMessage* raw = nullptr;
  rc = ldap_search_ext_s(ld, p.base_dn.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=user)", attrs, 0, server_controls,
                         nullptr, &op, 0, &raw);
  // Freed before rc is checked so that the error return does not leak it.
  ldap_control_free(page_control);
  Message res(raw);
  if (rc != LDAP_SUCCESS) return SearchError(rc);

  Page page;
  if (ldap_count_entries(ld, res.get()) < 0) return Error::Make(ErrorKind::kProtocol, "couldn't fetch search entries");
  for (LDAPMessage* e = ldap_first_entry(ld, res.get()); e; e = ldap_next_entry(ld, e))
    page.users.push_back({FirstValue(ld, e, upn), FirstValue(ld, e, mail), FirstValue(ld, e, display)});

  LDAPControl** controls = nullptr;
  int err = LDAP_SUCCESS;
  // Reads the closing message of the search, which holds the server's result and controls. The
  // final 0 leaves the messages to res; freeing them here as well would be a double free. rc tells
  // whether parsing worked, err what the server answered.
  rc = ldap_parse_result(ld, res.get(), &err, nullptr, nullptr, nullptr, &controls, 0);
  if (rc != LDAP_SUCCESS) return Error::Make(ErrorKind::kProtocol, "couldn't fetch search entries", rc);
  if (err != LDAP_SUCCESS) {
    ldap_controls_free(controls);
    return SearchError(err);
  }
  // The control found points into the controls array, which must stay allocated until the cookie
  // has been read.
  LDAPControl* response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr);
  if (response) {
    ber_int_t estimate = 0;
    berval next{0, nullptr};
    rc = ldap_parse_pageresponse_control(ld, response, &estimate, &next);
    // The cookie is opaque bytes, so it is copied by length. An empty one marks the last page.
    if (rc == LDAP_SUCCESS && next.bv_val) page.cookie.assign(next.bv_val, next.bv_len);
    ber_memfree(next.bv_val);
    if (rc != LDAP_SUCCESS) {
      ldap_controls_free(controls);
      return SearchError(rc);
    }
  }
  // No paging answer: the server sent everything at once.
  ldap_controls_free(controls);
  return page;
}

}  // namespace

std::string EscapeFilterValue(std::string_view value) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // The backslash is included because a typed \2a would otherwise be read as a star; it becomes
    // \5c2a. Bytes above 127 pass unchanged, which keeps UTF-8 intact.
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      auto u = static_cast<unsigned char>(c);
      out += '\\';
      // The high half of the byte, then the low half: '*' is 0x2a, so 2 and 10 give "2a".
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// mu guards waiting and running. stop is atomic because AutoRegister reads it without the lock.
// One condition variable serves both the worker and those waiting for idle, so notifications go to
// all.
struct LdapLoginAuthenticator::Worker {
  struct Job {
    std::string account, password;
    // Shared ownership keeps the registry alive while the job waits or runs, even if the caller
    // has let go of it.
    std::shared_ptr<AdUserRegistry> registry;
    AdUserCallback on_user;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Job> waiting;
  bool running = false;
  std::atomic<bool> stop{false};
  std::thread thread;
};

namespace {

// stop is null for a run on the caller's thread. It is looked at only between users, so a listing
// or callback already in progress finishes first.
int AutoRegister(const LdapLoginAuthenticator& auth, const std::string& account, const std::string& password,
                 AdUserRegistry& registry, const AdUserCallback& on_user, const std::atomic<bool>* stop) {
  auto users = auth.LdapListUnregisteredUsers(account, password, registry);
  if (!users.ok()) {
    TLOG_ERROR << "directory auto-registration: listing the unregistered users failed: " << users.error().ToString();
    return 0;
  }
  int registered = 0;
  for (const auto& u : *users) {
    if (stop && stop->load()) {
      TLOG_WARNING << "directory auto-registration stopped with the program; "
                   << (users->size() - static_cast<size_t>(&u - users->data())) << " users left for the next sign-in";
      break;
    }
    // Without a callback each user counts as registered.
    Status st = on_user ? on_user(u) : Status::Ok();
    if (st.ok()) {
      ++registered;
    } else {
      TLOGF(utils::log::kError, "error during auto-registering AD user(%s): %s", u.UserPrincipalName.c_str(),
            st.error().ToString().c_str());
    }
  }
  return registered;
}

}  // namespace

LdapLoginAuthenticator::LdapLoginAuthenticator(LdapProfile profile)
    : profile_(std::move(profile)), worker_(std::make_unique<Worker>()) {
  // A profile filled in by hand has not been through LdapProfileFrom, so the page size is checked
  // again here.
  if (profile_.ldap_page_size <= 0) profile_.ldap_page_size = kDefaultLdapPageSize;
  if (std::string w = LdapSecurityWarning(profile_); !w.empty()) TLOG_WARNING << w;
}

LdapLoginAuthenticator::~LdapLoginAuthenticator() {
  {
    std::lock_guard lk(worker_->mu);
    // Set under the mutex: otherwise the worker could test its condition, miss the change and go
    // to sleep after the notification.
    worker_->stop = true;
    if (worker_->waiting) {
      TLOG_WARNING << "directory auto-registration: a waiting run is dropped as the program stops";
      worker_->waiting.reset();
    }
  }
  worker_->cv.notify_all();
  // Joined without the lock, which the worker needs to finish its run. The members it uses are
  // destroyed only after this; without any request there is no thread to join.
  if (worker_->thread.joinable()) worker_->thread.join();
}

Status LdapLoginAuthenticator::LdapAuthUser(const std::string& account, const std::string& password) const {
  auto ld = Bind(profile_, account, password);
  if (!ld.ok()) return ld.error();
  return Status::Ok();
}

// All or nothing: an error on a later page discards the users already collected. With 1200 users
// and a page size of 500, three pages are read over one connection, each followed by its own
// registry question.
Result<std::vector<AdUser>> LdapLoginAuthenticator::LdapListUnregisteredUsers(const std::string& account,
                                                                              const std::string& password,
                                                                              AdUserRegistry& registry) const {
  auto ld = Bind(profile_, account, password);
  if (!ld.ok()) return ld.error();
  std::vector<AdUser> out;
  std::string cookie;
  do {
    auto page = SearchPage(ld->get(), profile_, cookie);
    if (!page.ok()) return page.error();
    std::vector<std::string> names;
    for (const auto& u : page->users)
      if (!u.UserPrincipalName.empty()) names.push_back(u.UserPrincipalName);
    std::set<std::string> known;
    if (!names.empty()) {
      auto r = registry.Registered(names);
      if (!r.ok()) return r.error();
      known = std::move(*r);
    }
    for (auto& u : page->users)
      if (!u.UserPrincipalName.empty() && !known.count(u.UserPrincipalName)) out.push_back(std::move(u));
    cookie = std::move(page->cookie);
  } while (!cookie.empty());
  return out;
}

int LdapLoginAuthenticator::LdapAutoRegistration(const std::string& account, const std::string& password,
                                                 AdUserRegistry& registry, const AdUserCallback& on_user) const {
  return AutoRegister(*this, account, password, registry, on_user, nullptr);
}

bool LdapLoginAuthenticator::StartAutoRegistration(const std::string& account, const std::string& password,
                                                   std::shared_ptr<AdUserRegistry> registry, AdUserCallback on_user) {
  Worker& w = *worker_;
  {
    std::lock_guard lk(w.mu);
    if (w.stop) return false;
    if (w.waiting) {
      TLOG_INFO << "directory auto-registration: a run is already waiting; this request is dropped";
      return false;
    }
    w.waiting = Worker::Job{account, password, std::move(registry), std::move(on_user)};
    // Created once, by the first accepted request. The new thread blocks on mu until this scope
    // ends and then finds the job already in place.
    if (!w.thread.joinable()) {
      w.thread = std::thread([this, &w] {
        std::unique_lock lk(w.mu);
        for (;;) {
          w.cv.wait(lk, [&] { return w.stop || w.waiting; });
          // Tested before the job is taken, so nothing new begins once a stop is requested.
          if (w.stop) return;
          Worker::Job job = std::move(*w.waiting);
          // Emptying the slot lets one more request queue up behind this run. running is set under
          // the same lock, so no waiter can see the worker as idle in between.
          w.waiting.reset();
          w.running = true;
          // The run holds no lock, so requests are answered meanwhile and on_user may itself call
          // StartAutoRegistration.
          lk.unlock();
          AutoRegister(*this, job.account, job.password, *job.registry, job.on_user, &w.stop);
          // Releases the registry and callback before the run counts as finished, so a caller
          // returning from WaitAutoRegistrationIdle finds no reference still held by it.
          job = {};
          lk.lock();
          w.running = false;
          w.cv.notify_all();
        }
      });
    }
  }
  w.cv.notify_all();
  return true;
}

// Also returns once a stop is requested, even with a run still going. It must not be called from
// on_user on the worker thread, where running stays true until that callback returns.
void LdapLoginAuthenticator::WaitAutoRegistrationIdle() {
  Worker& w = *worker_;
  std::unique_lock lk(w.mu);
  w.cv.wait(lk, [&] { return w.stop || (!w.waiting && !w.running); });
}

}  // namespace tarni::manager::login
