// Privileged tokens: HS256 only, signed with the caller's key, expiring.
#include <gtest/gtest.h>

#include "manager/login/authenticator.h"
#include "utils/utils/jwt/jwt.h"

namespace tarni::manager::login {
namespace {

namespace jwt = utils::jwt;

// Signing and verifying take the time as an argument, so this fixed clock makes expiry exact
// without waiting.
constexpr int64_t kNow = 1'800'000'000;
const std::string kKey = "system-id-and-suffix";

// A token with the given header and claims, signed with HMAC-SHA256 under `key`.
std::string Forge(const nlohmann::json& header, const nlohmann::json& claims, const std::string& key) {
  // The MAC covers the two encoded parts and the dot between them. The header's alg is not
  // consulted, so a header can be paired with a valid HMAC-SHA256 signature whatever it names.
  std::string head = jwt::Base64UrlEncode(header.dump()) + "." + jwt::Base64UrlEncode(claims.dump());
  return head + "." + jwt::Base64UrlEncode(jwt::HmacSha256(key, head));
}

TEST(PrivilegedToken, SignedTokenVerifiesWithItsClaims) {
  auto t = SignPrivilegedToken("5f1e-ops", kKey, kNow);
  ASSERT_TRUE(t.ok());
  auto claims = VerifyPrivilegedToken(*t, kKey, kNow + 60);
  ASSERT_TRUE(claims.ok()) << claims.error().message;
  EXPECT_EQ((*claims)["iss"], "5f1e-ops");
  EXPECT_EQ((*claims)["iat"], kNow);
  EXPECT_EQ((*claims)["exp"], kNow + kPrivilegedTokenSeconds);
}

TEST(PrivilegedToken, RefusedTokens) {
  // These claims are still live at kNow, so expiry cannot be what gets the "alg none" and HS512
  // tokens refused.
  const nlohmann::json live = {{"iss", "x"}, {"iat", kNow}, {"exp", kNow + 1800}};
  std::string hs512_head = jwt::Base64UrlEncode(R"({"alg":"HS512","typ":"JWT"})") + "." +
                           jwt::Base64UrlEncode(live.dump());
  // The expired case is signed 1801 seconds before kNow, which counts on kPrivilegedTokenSeconds
  // being no longer than that. The empty key case uses a properly signed token, so only the
  // verifying key is wrong.
  struct Case {
    const char* name;
    std::string token;
    std::string key;
  } cases[] = {
      {"expired", *SignPrivilegedToken("x", kKey, kNow - 1801), kKey},
      {"no exp", Forge({{"alg", "HS256"}, {"typ", "JWT"}}, {{"iss", "x"}}, kKey), kKey},
      {"alg none", jwt::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + jwt::Base64UrlEncode(live.dump()) + ".",
       kKey},
      {"HS512", hs512_head + "." + jwt::Base64UrlEncode(std::string(64, 'a')), kKey},
      {"foreign key", *SignPrivilegedToken("x", "another-installation", kNow), kKey},
      {"empty key", *SignPrivilegedToken("x", kKey, kNow), ""},
      {"garbage", "not.a.token", kKey},
  };
  for (const auto& c : cases) EXPECT_FALSE(VerifyPrivilegedToken(c.token, c.key, kNow).ok()) << c.name;
}

}  // namespace
}  // namespace tarni::manager::login
