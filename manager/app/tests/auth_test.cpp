// The password sign-in of the login module on the manager's real user
// records: platform users (types 0 and 1) and operators (type 2).
#include <gtest/gtest.h>

#include "manager/app/auth_source.h"
#include "manager/login/authenticator.h"
#include "manager/models/tests/fixture.h"

namespace tarni::manager::testing {
namespace {

// Gives each test one operator "ops" and one platform user "una", in separate databases, with
// StoreAuthSource reading from both. The operator table sits in a temporary database of its own,
// so a test can drop it to make operator reads fail while the user records stay intact.
class PasswordLogin : public MdTest {
 protected:
  void SetUp() override {
    MdTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before its database is used.
    if (HasFatalFailure()) return;
    adb_ = std::make_unique<tarni::testing::TempDatabase>("mysql", "tauth");
    auto made = adb_->db().Exec(
        "CREATE TABLE auth_user (id int NOT NULL AUTO_INCREMENT PRIMARY KEY, username varchar(150) NOT NULL, "
        "email varchar(254) NOT NULL, password varchar(128) NOT NULL)");
    ASSERT_TRUE(made.ok()) << made.error().message;
    ASSERT_TRUE(adb_->db().Exec("INSERT INTO auth_user (username, email, password) VALUES ('ops', 'ops@corp.test', ?)",
                                {appkit::Pbkdf2("ops-pw-1")}).ok());
    uid_ = NewId();
    // The name 'Una' and the account 'una' differ only in case, which RegisteredDirectoryNames
    // relies on.
    Sql("INSERT INTO user (user_id, user_name, password, email, account) VALUES (?, 'Una', ?, 'una@mail.test', 'una')",
        {uid_, appkit::Pbkdf2("una-pw-1")});
    source_ = std::make_unique<app::StoreAuthSource>(md(), adb_->shared());
  }
  std::unique_ptr<tarni::testing::TempDatabase> adb_;
  std::unique_ptr<app::StoreAuthSource> source_;
  std::string uid_;
};

TEST_F(PasswordLogin, TokensOfOperatorsAndUsers) {
  login::PasswordLoginAuthenticator auth(*source_);
  // A fixed clock makes the expiry exact: 1,800,000,000 + 1800 seconds. The tokens are verified at
  // the same moment, so the result does not depend on the real time.
  const int64_t now = 1'800'000'000;
  auto op = auth.Login({.Account = "ops", .Password = "ops-pw-1", .UserType = 2, .TokenSalt = "sys-ops123"}, now);
  ASSERT_EQ(op.Err, 0);
  EXPECT_EQ(op.Expire, now + 1800);
  auto claims = login::VerifyPrivilegedToken(op.Token, "sys-ops123", now);
  ASSERT_TRUE(claims.ok());
  // An operator's issuer is his id with "-ops" appended, while a platform user's is the bare id,
  // as the loop below expects.
  EXPECT_EQ((*claims)["iss"], op.UserInfo->id + "-ops");
  for (int type : {0, 1}) {
    auto u = auth.Login({.Account = "una", .Password = "una-pw-1", .UserType = type, .TokenSalt = "k"}, now);
    ASSERT_EQ(u.Err, 0) << type;
    EXPECT_EQ((*login::VerifyPrivilegedToken(u.Token, "k", now))["iss"], uid_);
    // The stored digest must not leave the login module with the answer.
    EXPECT_TRUE(u.UserInfo->password_digest.empty());
  }
  // The e-mail finds the user when no account matches.
  EXPECT_EQ(auth.Login({.Email = "una@mail.test", .Password = "una-pw-1", .TokenSalt = "k"}, now).Err, 0);
}

// An unknown name gives 195 and a wrong or empty password 202. The last two cases carry a correct
// password, so their errors come from the empty token key (159) and the unsupported user type
// (158) alone.
TEST_F(PasswordLogin, ErrorTable) {
  login::PasswordLoginAuthenticator auth(*source_);
  struct Case {
    const char* name;
    login::AuthUserData data;
    int err;
  } cases[] = {
      {"unknown operator", {.Account = "nobody", .Password = "x", .UserType = 2, .TokenSalt = "k"}, 195},
      {"operator's wrong password", {.Account = "ops", .Password = "nope", .UserType = 2, .TokenSalt = "k"}, 202},
      {"unknown user", {.Account = "nobody", .Password = "x", .UserType = 0, .TokenSalt = "k"}, 195},
      {"user's wrong password", {.Account = "una", .Password = "nope", .UserType = 1, .TokenSalt = "k"}, 202},
      {"empty password", {.Account = "una", .Password = "", .UserType = 1, .TokenSalt = "k"}, 202},
      {"empty key", {.Account = "ops", .Password = "ops-pw-1", .UserType = 2, .TokenSalt = ""}, 159},
      {"user type 3", {.Account = "ops", .Password = "ops-pw-1", .UserType = 3, .TokenSalt = "k"}, 158},
  };
  for (const auto& c : cases) {
    auto r = auth.Login(c.data);
    EXPECT_EQ(r.Err, c.err) << c.name;
    // A refused sign-in must not carry a token.
    EXPECT_TRUE(r.Token.empty()) << c.name;
  }
  // A broken administration database is a database error.
  ASSERT_TRUE(adb_->db().Exec("DROP TABLE auth_user").ok());
  // The credentials are correct here, so 120 can only come from the failed read; it must not look
  // like the unknown name's 195.
  EXPECT_EQ(auth.Login({.Account = "ops", .Password = "ops-pw-1", .UserType = 2, .TokenSalt = "k"}).Err, 120);
}

}  // namespace
}  // namespace tarni::manager::testing

namespace tarni::manager::testing {
namespace {

// The directory auto-registration skips names that already are a platform
// account (byte for byte) or an operator's username.
TEST_F(PasswordLogin, RegisteredDirectoryNames) {
  // "Una" differs from the account in case only and must not match; the quote in "o'brien" must
  // not break the query.
  auto got = source_->Registered({"una", "Una", "ops", "new@corp.test", "o'brien"});
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, (std::set<std::string>{"una", "ops"}));
  auto none = source_->Registered({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // A failed read is an error, never "nobody is registered".
  ASSERT_TRUE(adb_->db().Exec("DROP TABLE auth_user").ok());
  // "una" is still in the user table, yet the answer is an error because the operators could not
  // be read.
  EXPECT_FALSE(source_->Registered({"una"}).ok());
}

}  // namespace
}  // namespace tarni::manager::testing
