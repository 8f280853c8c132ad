#include "manager/login/ldap_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <mutex>

#include "manager/login/tests/ldap_directory.h"
#include "utils/testing/log_lines.h"

namespace tarni::manager::login {
namespace {

using testing::TestDirectory;

// The manager's side of auto-registration: the accounts it already has, and
// what was asked of it.
class KnownAccounts : public AdUserRegistry {
 public:
  explicit KnownAccounts(std::set<std::string> known = {}) : known_(std::move(known)) {}
  Result<std::set<std::string>> Registered(const std::vector<std::string>& names) override {
    std::lock_guard lk(mu_);
    ++calls_;
    max_batch_ = std::max(max_batch_, names.size());
    if (fail_) return Error::Make(ErrorKind::kConnect, "user table unreachable");
    std::set<std::string> out;
    for (const auto& n : names)
      if (known_.count(n)) out.insert(n);
    return out;
  }
  void Fail() { fail_ = true; }
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t max_batch() {
    std::lock_guard lk(mu_);
    return max_batch_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> known_;
  bool fail_ = false;
  int calls_ = 0;
  size_t max_batch_ = 0;
};

class LdapAuth : public ::testing::Test {
 protected:
  LdapProfile Profile(int page_size = 500) { return {dir_.url(), dir_.base(), false, page_size}; }
  TestDirectory dir_;
};

TEST(LdapFilter, EscapesEverySpecialCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"alice@corp.test", "alice@corp.test"},
      {"*", "\\2a"},
      {"*)(uid=*", "\\2a\\29\\28uid=\\2a"},
      {"a\\b", "a\\5cb"},
      {std::string("a\0b", 3), "a\\00b"},
      {"(|(objectClass=*))", "\\28|\\28objectClass=\\2a\\29\\29"},
      {"jürgen@corp.test", "jürgen@corp.test"},  // UTF-8 stays as it is
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeFilterValue(c.in), c.out) << c.in;
}

TEST_F(LdapAuth, BindsWithTheAccountOrItsPrincipalName) {
  const std::string dn = dir_.AddUser("alice", "alice@corp.test", "alice-pw");
  dir_.AddUser("bob", "bob@corp.test", "bob-pw");
  // A name that is no principal name but contains the special characters
  // of a filter: escaping must find it as written.
  dir_.AddUser("obrien", "o(brien)*@corp.test", "ob-pw");
  LdapLoginAuthenticator ldap(Profile());

  struct Case {
    const char* name;
    std::string account, password;
    bool ok;
    ErrorKind kind;
  } cases[] = {
      {"DN", dn, "alice-pw", true, ErrorKind::kInternal},
      {"DN, wrong password", dn, "bob-pw", false, ErrorKind::kPermission},
      {"principal name", "alice@corp.test", "alice-pw", true, ErrorKind::kInternal},
      {"principal name in other case", "ALICE@corp.test", "alice-pw", true, ErrorKind::kInternal},
      {"principal name, wrong password", "alice@corp.test", "bob-pw", false, ErrorKind::kPermission},
      {"principal name with filter characters", "o(brien)*@corp.test", "ob-pw", true, ErrorKind::kInternal},
      {"no such principal name", "carol@corp.test", "alice-pw", false, ErrorKind::kPermission},
      {"empty password", "alice@corp.test", "", false, ErrorKind::kInvalidArgument},
      {"empty password with a DN", dn, "", false, ErrorKind::kInvalidArgument},
      {"empty account", "", "alice-pw", false, ErrorKind::kInvalidArgument},
  };
  for (const auto& c : cases) {
    Status st = ldap.LdapAuthUser(c.account, c.password);
    ASSERT_EQ(st.ok(), c.ok) << c.name << ": " << (st.ok() ? "" : st.error().ToString());
    if (!c.ok) {
      EXPECT_EQ(st.error().kind, c.kind) << c.name << ": " << st.error().ToString();
      EXPECT_EQ(st.error().message.rfind("bind error: ", 0), 0u) << c.name;
      EXPECT_EQ(st.error().message.find(c.password.empty() ? "\x01" : c.password), std::string::npos) << c.name;
    }
  }
}

TEST_F(LdapAuth, PrincipalNameOfSeveralEntriesIsRefused) {
  dir_.AddUser("twin1", "twin@corp.test", "twin-pw");
  dir_.AddUser("twin2", "twin@corp.test", "twin-pw");
  LdapLoginAuthenticator ldap(Profile());
  Status st = ldap.LdapAuthUser("twin@corp.test", "twin-pw");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::kPermission);
  EXPECT_NE(st.error().message.find("several"), std::string::npos);
}

// Accounts built to widen the principal-name search: with the value put into
// the filter as it is, each of them finds alice's entry (or the only entry),
// and her password would sign the caller in.
TEST_F(LdapAuth, FilterInjectionFindsNothing) {
  dir_.AddUser("alice", "alice@corp.test", "alice-pw");
  LdapLoginAuthenticator ldap(Profile());
  for (std::string account : {"*", "*)(uid=*", "alice*", "*@corp.test", "alice@corp.test)(|(cn=*",
                              "*)(|(objectClass=*", "a*e@corp.test", "*))(|(cn=alice", "\\2a"}) {
    Status st = ldap.LdapAuthUser(account, "alice-pw");
    ASSERT_FALSE(st.ok()) << account;
    EXPECT_EQ(st.error().kind, ErrorKind::kPermission) << account << ": " << st.error().ToString();
  }
  EXPECT_TRUE(ldap.LdapAuthUser("alice@corp.test", "alice-pw").ok());
}

TEST_F(LdapAuth, UnreachableServer) {
  // A port of the test base that no server uses (the slapd port + 1).
  std::string url = dir_.url();
  size_t colon = url.rfind(':');
  int port = std::stoi(url.substr(colon + 1));
  LdapLoginAuthenticator ldap({url.substr(0, colon + 1) + std::to_string(port + 1) + "/", dir_.base(), false, 500});
  Status st = ldap.LdapAuthUser("alice@corp.test", "alice-pw");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::kConnect) << st.error().ToString();
}

// ldaps: the server's certificate is verified unless the profile switches
// verification off. The test directory's certificate is self-signed.
TEST_F(LdapAuth, LdapsVerifiesTheServerCertificate) {
  const std::string ldaps = tarni::testing::RequireEnv("TARNI_TEST_LDAPS_URL");
  const std::string ca = tarni::testing::RequireEnv("TARNI_TEST_LDAP_CACERT");
  dir_.AddUser("alice", "alice@corp.test", "alice-pw");

  LdapLoginAuthenticator verifying({ldaps, dir_.base(), false, 500});
  Status untrusted = verifying.LdapAuthUser("alice@corp.test", "alice-pw");
  ASSERT_FALSE(untrusted.ok()) << "a certificate nobody vouches for was accepted";
  EXPECT_EQ(untrusted.error().kind, ErrorKind::kConnect) << untrusted.error().ToString();

  LdapLoginAuthenticator skipping({ldaps, dir_.base(), true, 500});
  EXPECT_TRUE(skipping.LdapAuthUser("alice@corp.test", "alice-pw").ok());
  EXPECT_FALSE(skipping.LdapAuthUser("alice@corp.test", "wrong").ok());

  // With the certificate's issuer trusted (the installation's CA settings),
  // verification passes.
  char* saved = nullptr;
  ldap_get_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, &saved);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str()), LDAP_OPT_SUCCESS);
  Status trusted = verifying.LdapAuthUser("alice@corp.test", "alice-pw");
  ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, saved);
  ldap_memfree(saved);
  EXPECT_TRUE(trusted.ok()) << trusted.error().ToString();
}

// More directory users than one page (and than the directory gives a search
// without paging): every one is listed, once, page by page.
TEST_F(LdapAuth, ListsUnregisteredUsersOverSeveralPages) {
  dir_.AddUser("reader", "reader@corp.test", "reader-pw", "reader@mail.test", "The Reader");
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) {
    std::string n = "user" + std::to_string(i);
    dir_.AddUser(n, n + "@corp.test", "pw", n + "@mail.test", "User " + std::to_string(i));
    if (i != 3 && i != 7) want.push_back(n + "@corp.test");
  }
  dir_.AddUser("noname", "", "pw", "noname@mail.test", "No Name");  // no principal name: never listed
  ASSERT_EQ(dir_.UnpagedSearch(), LDAP_SIZELIMIT_EXCEEDED) << "the test directory must cap unpaged searches";

  for (int page_size : {5, 4, 500}) {
    LdapLoginAuthenticator ldap(Profile(page_size));
    KnownAccounts known({"reader@corp.test", "user3@corp.test", "user7@corp.test"});
    auto users = ldap.LdapListUnregisteredUsers("reader@corp.test", "reader-pw", known);
    ASSERT_TRUE(users.ok()) << users.error().ToString();
    std::vector<std::string> got;
    for (const auto& u : *users) got.push_back(u.UserPrincipalName);
    std::sort(got.begin(), got.end());
    std::vector<std::string> sorted_want = want;
    std::sort(sorted_want.begin(), sorted_want.end());
    EXPECT_EQ(got, sorted_want) << "page size " << page_size;
    // One registry question per page, never more names than a page holds.
    EXPECT_LE(known.max_batch(), static_cast<size_t>(page_size));
    EXPECT_EQ(known.calls(), (14 + page_size - 1) / page_size) << "page size " << page_size;
    for (const auto& u : *users) {
      std::string n = u.UserPrincipalName.substr(0, u.UserPrincipalName.find('@'));
      EXPECT_EQ(u.Mail, n + "@mail.test");
      EXPECT_EQ(u.DisplayName, "User " + n.substr(4));
    }
  }
  EXPECT_EQ(utils::json::Encode(AdUser{"a@corp.test", "a@mail.test", "A"}),
            R"({"account":"a@corp.test","email":"a@mail.test","username":"A"})");
}

TEST_F(LdapAuth, ListingErrors) {
  dir_.AddUser("reader", "reader@corp.test", "reader-pw");
  LdapLoginAuthenticator ldap(Profile(2));
  KnownAccounts known;
  auto bad_bind = ldap.LdapListUnregisteredUsers("reader@corp.test", "wrong", known);
  ASSERT_FALSE(bad_bind.ok());
  EXPECT_EQ(bad_bind.error().message.rfind("bind error: ", 0), 0u);
  EXPECT_EQ(known.calls(), 0);

  known.Fail();
  auto bad_registry = ldap.LdapListUnregisteredUsers("reader@corp.test", "reader-pw", known);
  ASSERT_FALSE(bad_registry.ok());
  EXPECT_EQ(bad_registry.error().kind, ErrorKind::kConnect);

  LdapLoginAuthenticator elsewhere({dir_.url(), "ou=missing," + dir_.base(), false, 2});
  auto bad_base = elsewhere.LdapListUnregisteredUsers("cn=reader," + dir_.base(), "reader-pw", known);
  ASSERT_FALSE(bad_base.ok());
  EXPECT_EQ(bad_base.error().message.rfind("search error: ", 0), 0u) << bad_base.error().ToString();
}

TEST_F(LdapAuth, AutoRegistrationGoesOnAfterAFailedUser) {
  dir_.AddUser("reader", "reader@corp.test", "reader-pw");
  for (int i = 0; i < 6; ++i) dir_.AddUser("u" + std::to_string(i), "u" + std::to_string(i) + "@corp.test", "pw");
  auto lines = tarni::testing::CaptureLogLines(utils::log::kError);
  LdapLoginAuthenticator ldap(Profile(4));
  auto known = std::make_shared<KnownAccounts>(std::set<std::string>{"reader@corp.test"});

  std::mutex mu;
  std::vector<std::string> seen;
  AdUserCallback on_user = [&](const AdUser& u) -> Status {
    std::lock_guard lk(mu);
    seen.push_back(u.UserPrincipalName);
    if (u.UserPrincipalName == "u2@corp.test") return Error::Make(ErrorKind::kDuplicate, "account exists");
    return Status::Ok();
  };
  EXPECT_EQ(ldap.LdapAutoRegistration("reader@corp.test", "reader-pw", *known, on_user), 5);
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_TRUE(lines->Holds("error during auto-registering AD user(u2@corp.test): "));

  // On the authenticator's own task: the call returns at once, the run
  // happens behind it.
  seen.clear();
  EXPECT_TRUE(ldap.StartAutoRegistration("reader@corp.test", "reader-pw", known, on_user));
  ldap.WaitAutoRegistrationIdle();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.size(), 6u);
  }
  // A failed listing is logged and registers nobody.
  seen.clear();
  EXPECT_TRUE(ldap.StartAutoRegistration("reader@corp.test", "wrong", known, on_user));
  ldap.WaitAutoRegistrationIdle();
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(lines->Holds("directory auto-registration: listing the unregistered users failed: "));
}

// Waits (up to 30 s) until the log holds `text`.
bool WaitForLog(tarni::testing::LogLines& lines, const std::string& text) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!lines.Holds(text)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Requests while a run is waiting are dropped; stopping the authenticator
// drops the waiting run and stops the running one before its next user.
TEST_F(LdapAuth, AutoRegistrationTaskIsBoundedAndStops) {
  dir_.AddUser("reader", "reader@corp.test", "reader-pw");
  for (int i = 0; i < 3; ++i) dir_.AddUser("u" + std::to_string(i), "u" + std::to_string(i) + "@corp.test", "pw");
  auto known = std::make_shared<KnownAccounts>(std::set<std::string>{"reader@corp.test"});
  auto lines = tarni::testing::CaptureLogLines(utils::log::kWarning);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<int> calls{0};
  AdUserCallback blocking = [&](const AdUser&) -> Status {
    ++calls;
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return Status::Ok();
  };
  auto ldap = std::make_unique<LdapLoginAuthenticator>(Profile());
  ASSERT_TRUE(ldap->StartAutoRegistration("reader@corp.test", "reader-pw", known, blocking));
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });  // the first run holds its first user
  }
  EXPECT_TRUE(ldap->StartAutoRegistration("reader@corp.test", "reader-pw", known, blocking));   // waits
  EXPECT_FALSE(ldap->StartAutoRegistration("reader@corp.test", "reader-pw", known, blocking));  // dropped

  // The stop: the destructor drops the waiting run (and says so), then waits
  // for the running one, which is released only now.
  std::thread stopper([&] { ldap.reset(); });
  ASSERT_TRUE(WaitForLog(*lines, "a waiting run is dropped as the program stops"));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_EQ(calls.load(), 1);  // neither the rest of the first run nor the waiting run
  EXPECT_TRUE(lines->Holds("2 users left for the next sign-in"));
}

}  // namespace
}  // namespace tarni::manager::login
