/*
 * Checks the token functions of jwt.h from both sides: signing must reproduce a fixed token byte
 * for byte, and reading must refuse anything altered. The fixed token kGood and its key kZoneKey
 * link the first tests: SignHS256 and ZoneTokenCache have to produce it, VerifyHS256 has to accept
 * it, and the refusal cases are made by damaging it or its header. The privileged-token tests
 * build their own tokens and pass the current time in, so that expiry can be checked to the
 * second. Table rows carry a name that is printed when they fail.
 */
#include "utils/utils/jwt/jwt.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarni::utils::jwt {
namespace {

// Goes through unsigned char because a byte such as 0xff in a signed char would shift to a
// negative index; here it gives 15 and 15, so "ff".
std::string Hex(const std::string& s) {
  static const char* h = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    o += h[c >> 4];
    o += h[c & 15];
  }
  return o;
}

// Equals kDefaultZoneTokenSalt followed by "zone-secret". A changed salt needs a new literal here
// and a new kGood, which was signed with this key.
constexpr const char* kZoneKey = "Nv7wO4xK0qJt7CvO4oXhDicah-ycsdbm";
// Tokens made by an independent HMAC implementation over the same claims.
constexpr const char* kGood =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJhdWQiOiI1ZjFhMmIzYzRkNWU2ZjdhOGI5YzBkMWUiLCJpc3MiOiJ0YXJuaS1jZW50ZXIifQ."
    "Eyl1a8J0EOydqUfrz-L-fcYVChiIAeceEZ6XAJYL0Qo";

TEST(Hs256, HmacKnownAnswer) {
  // RFC 4231 test case 2.
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hs256, SignKnownAnswer) {
  // Compares text, not claims: another key order or header spelling would still verify but would
  // fail here.
  EXPECT_EQ(*SignHS256({{"iss", "tarni-center"}, {"aud", "5f881b4e3be2aae22be5f039"}}, kZoneKey), kGood);
  EXPECT_FALSE(SignHS256({{"iss", std::string("\xff")}}, kZoneKey).ok());  // not UTF-8
}

TEST(Hs256, ZoneTokenIsTheKnownAnswer) {
  ZoneTokenCache tokens;
  // Passes the bare secret, unlike the tests that use kZoneKey; the result matches kGood only if
  // the cache puts the salt in front.
  auto t = tokens.Get("tarni-center", "5f881b4e3be2aae22be5f039", "zone-secret");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, kGood);
  EXPECT_EQ(*tokens.Get("tarni-center", "5f881b4e3be2aae22be5f039", "zone-secret"), kGood);
  EXPECT_EQ(tokens.signed_count(), 1u);  // the second came from the cache
  // A changed key signs anew.
  EXPECT_NE(*tokens.Get("tarni-center", "5f881b4e3be2aae22be5f039", "other"), kGood);
  EXPECT_EQ(tokens.signed_count(), 2u);
  EXPECT_EQ(std::string(kDefaultZoneTokenSalt).size(), 21u);
}

TEST(Hs256, VerifyAcceptsGoodToken) {
  // Default options suffice: the token has no "exp" and require_exp is false, so the clock plays
  // no part.
  auto claims = VerifyHS256(kGood, kZoneKey);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ((*claims)["iss"], "tarni-center");
  EXPECT_EQ(SingleAudience(*claims), "5f881b4e3be2aae22be5f039");
  // The public example token of the format.
  EXPECT_EQ(VerifyHS256("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0"
                        "IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c",
                        "your-256-bit-secret")->at("name"),
            "John Doe");
}

TEST(Hs256, VerifyRefuses) {
  struct Case {
    const char* name;
    std::string token;
    std::string key;
  };
  std::string good = kGood;
  std::string tampered = good;
  // Flips the low bit of the fifth claims character, 'd' to 'e'. That is still base64url and turns
  // the key "aud" into "ayd" in valid JSON, so only the signature gives the change away.
  tampered[good.find('.') + 5] ^= 1;
  // The rows fail at different stages: a key that does not match, an algorithm name other than the
  // exact "HS256", changed claims, and a wrong shape. Cutting at the last dot leaves two parts,
  // whereas the "alg none" token keeps its final dot and so has three, the last one empty.
  const Case cases[] = {
      {"wrong key", good, "Nv7qR2xK9mTz4LpW8sYdBother"},
      {"alg none", "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJhdWQiOiI1ZjFhMmIzYzRkNWU2ZjdhOGI5YzBkMWUiLCJpc3MiOiJ0YXJuaS1jZW50"
                   "ZXIifQ.",
       kZoneKey},
      {"alg HS512",
       "eyJhbGciOiJIUzUxMiIsInR5cCI6IkpXVCJ9.eyJhdWQiOiI1ZjFhMmIzYzRkNWU2ZjdhOGI5YzBkMWUiLCJpc3MiOiJ0YXJuaS1jZW50ZXIifQ."
       "J4JCJrQ_VdXkJmvS14pwwVxZ3Xz7mcpDdFXSlse5AmgbZB0E6Z-IpajEejVtb-0_vDnBMkYW65R1QH4SpWh8lw",
       kZoneKey},
      {"alg lower-case",
       "eyJhbGciOiJoczI1NiIsInR5cCI6IkpXVCJ9.eyJhdWQiOiI1ZjFhMmIzYzRkNWU2ZjdhOGI5YzBkMWUiLCJpc3MiOiJ0YXJuaS1jZW50ZXIifQ."
       "8Er6Xc9urbkqYj0kMjKsJb9flWV5LdK8GMgR1tRxwMQ",
       kZoneKey},
      {"tampered claims", tampered, kZoneKey},
      {"two parts", good.substr(0, good.rfind('.')), kZoneKey},
      {"four parts", good + ".x", kZoneKey},
      {"not base64", "e$J.e.e", kZoneKey},
      {"empty", "", kZoneKey},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(VerifyHS256(c.token, c.key).ok()) << c.name;
  }
}

TEST(Hs256, ParseWithoutKeyAndAudiences) {
  std::string tampered = kGood;
  // Turns the final 'o' into 'A'. The 43rd character of a 32-byte signature holds 4 data bits and
  // 2 bits that must be zero; 'A' is 000000, so the text stays canonical and the refusal is
  // kPermission, not a decoding error.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  auto bad_sig = VerifyHS256(tampered, kZoneKey);
  ASSERT_FALSE(bad_sig.ok());
  EXPECT_EQ(bad_sig.error().kind, ErrorKind::kPermission);
  EXPECT_TRUE(ParseHS256(tampered).ok());  // read, not verified
  EXPECT_FALSE(ParseHS256("a.b").ok());
  // The inner braces make a JSON list of one text; the plain text form is covered by
  // VerifyAcceptsGoodToken.
  EXPECT_EQ(SingleAudience({{"aud", {"z1"}}}), "z1");
  EXPECT_EQ(SingleAudience({{"aud", {"z1", "z2"}}}), std::nullopt);
  EXPECT_EQ(SingleAudience({{"aud", 5}}), std::nullopt);
  EXPECT_EQ(SingleAudience(nlohmann::json::object()), std::nullopt);
}

// Privileged tokens: iss, iat and exp, 1800 s, checked against an injected clock.
TEST(Hs256, ExpiryOfPrivilegedTokens) {
  const std::string key = "system-id-000000abcdef";
  const int64_t iat = 1767225600;  // 2026-01-01T00:00:00Z
  auto sign = [&](const nlohmann::json& exp) {
    nlohmann::json c = {{"iss", "7-operator"}, {"iat", iat}};
    // A null leaves the claim out altogether, which differs from writing "exp": null.
    if (!exp.is_null()) c["exp"] = exp;
    return *SignHS256(c, key);
  };
  struct Case {
    const char* name;
    nlohmann::json exp;  // null: no exp claim
    int64_t now;
    bool require_exp;
    bool ok;
    // Kind and code are compared only for refused rows; in accepted rows their values have no
    // effect.
    ErrorKind kind;
    int code;
  };
  // With exp at iat + 1800, a token passes at iat + 1799 and is refused at iat + 1800. An exp of
  // iat + 1800.5 still passes at iat + 1800, so the fraction must not be cut off. The rows without
  // require_exp show that it excuses only a missing claim: a present "exp" is still checked.
  const Case cases[] = {
      {"fresh", iat + 1800, iat, true, true, ErrorKind::kInternal, 0},
      {"last second", iat + 1800, iat + 1799, true, true, ErrorKind::kInternal, 0},
      {"at exp", iat + 1800, iat + 1800, true, false, ErrorKind::kPermission, kExpiredCode},
      {"expired", iat + 1800, iat + 7200, true, false, ErrorKind::kPermission, kExpiredCode},
      {"fractional exp", iat + 1800.5, iat + 1800, true, true, ErrorKind::kInternal, 0},
      {"exp as text", std::to_string(iat + 1800), iat, true, false, ErrorKind::kInvalidArgument, 0},
      {"exp as text, not required", std::to_string(iat + 1800), iat, false, false, ErrorKind::kInvalidArgument, 0},
      {"no exp, required", nullptr, iat, true, false, ErrorKind::kInvalidArgument, 0},
      {"no exp, not required", nullptr, iat, false, true, ErrorKind::kInternal, 0},
      {"expired, not required", iat + 1800, iat + 1800, false, false, ErrorKind::kPermission, kExpiredCode},
  };
  for (const auto& c : cases) {
    auto r = VerifyHS256(sign(c.exp), key, {.require_exp = c.require_exp, .now = c.now});
    // Must be an assertion that stops the test, since the branches below read either the claims or
    // the error according to c.ok.
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ((*r)["iss"], "7-operator") << c.name;
    } else {
      EXPECT_EQ(r.error().kind, c.kind) << c.name;
      EXPECT_EQ(r.error().code, c.code) << c.name;
    }
  }
  // The system clock: a token that expired an hour ago is refused, one that
  // expires in an hour passes.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // Leaving now at 0 selects the system clock; the hour on either side keeps a slow run from
  // changing the outcome.
  EXPECT_EQ(VerifyHS256(sign(now - 3600), key, {.require_exp = true}).error().code, kExpiredCode);
  EXPECT_TRUE(VerifyHS256(sign(now + 3600), key, {.require_exp = true}).ok());
  // An expired token under a foreign key is refused for its signature; nothing
  // tells the forger about its time claims.
  auto forged = VerifyHS256(*SignHS256({{"iss", "7-operator"}, {"exp", iat}}, "other key"), key,
                            {.require_exp = true, .now = iat + 10});
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error().kind, ErrorKind::kPermission);
  // The token is both wrongly signed and ten seconds past its exp, and both refusals are
  // kPermission, so only the code shows which check came first.
  EXPECT_NE(forged.error().code, kExpiredCode);
}

// A privileged token refuses every header but HS256, even with a good exp.
TEST(Hs256, PrivilegedTokensPinTheAlgorithm) {
  const std::string key = "system-id-000000abcdef";
  const std::string claims = Base64UrlEncode(R"({"exp":4102444800,"iat":1767225600,"iss":"7-operator"})");
  // Assembles the token by hand because SignHS256 writes one fixed header. The MAC covers the
  // encoded header, the dot and the claims; without sign_it the token still ends in a dot and
  // keeps three parts.
  auto with_header = [&](const std::string& header, const std::string& mac_key, bool sign_it) {
    std::string input = Base64UrlEncode(header) + "." + claims;
    return input + "." + (sign_it ? Base64UrlEncode(HmacSha256(mac_key, input)) : std::string());
  };
  struct Case {
    const char* name;
    std::string token;
    bool ok;
  };
  const Case cases[] = {
      {"HS256", with_header(R"({"alg":"HS256","typ":"JWT"})", key, true), true},
      {"HS256 without typ", with_header(R"({"alg":"HS256"})", key, true), true},
      {"foreign key", with_header(R"({"alg":"HS256","typ":"JWT"})", "foreign", true), false},
      {"none, unsigned", with_header(R"({"alg":"none","typ":"JWT"})", key, false), false},
      {"none, signed", with_header(R"({"alg":"none","typ":"JWT"})", key, true), false},
      {"HS512 header over an HS256 mac", with_header(R"({"alg":"HS512","typ":"JWT"})", key, true), false},
      {"RS256", with_header(R"({"alg":"RS256","typ":"JWT"})", key, true), false},
      {"alg missing", with_header(R"({"typ":"JWT"})", key, true), false},
      {"alg not a text", with_header(R"({"alg":["HS256"]})", key, true), false},
  };
  for (const auto& c : cases) {
    // The time lies well before the exp in the claims, so a refusal comes from the header or the
    // key.
    EXPECT_EQ(VerifyHS256(c.token, key, {.require_exp = true, .now = 1767225600}).ok(), c.ok) << c.name;
  }
}

TEST(Hs256, Base64UrlRoundTrip) {
  // Lengths 0 to 6 meet each remainder of division by 3. The last text needs its explicit length
  // to keep the zero byte, and its encoding, "__4AAQ", uses a character special to the URL
  // alphabet.
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00\x01", 4)}) {
    std::string back;
    ASSERT_TRUE(Base64UrlDecode(Base64UrlEncode(s), &back));
    EXPECT_EQ(back, s);
  }
  std::string out;
  // "Zg" alone would decode to "f"; the padding sign makes it invalid.
  EXPECT_FALSE(Base64UrlDecode("Zg=", &out));
  // One character holds 6 bits, too few for a byte.
  EXPECT_FALSE(Base64UrlDecode("Z", &out));
}

}  // namespace
}  // namespace tarni::utils::jwt
