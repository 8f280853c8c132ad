/*
 * Exercises the captcha store and its checks against a live Redis server. The fixture connects the
 * cache for each test and closes it afterwards. Tests create a captcha with New or store one
 * directly, and most read its digits back through Answer, since the identifier alone does not
 * reveal them. The central rule under test is that VerifyString uses a captcha up whatever the
 * answer, while VerifyStringNODel and Get leave it in place.
 */
#include "utils/appkit/captcha/captcha.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "utils/appkit/cache/cache.h"
#include "utils/testing/test_env.h"

namespace tarni::appkit::captcha {
namespace {

// The answer of a check that must not fail for Redis reasons.
bool Yes(const Result<bool>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().ToString());
  return r.ok() && *r;
}

// A new captcha's identifier; empty (and a failure) when storing failed.
std::string New(int digits) {
  auto id = NewLen(digits);
  EXPECT_TRUE(id.ok());
  return id.ok() ? *id : std::string();
}

class Captcha : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed connection returns from SetUp here, so InitCaptcha only runs once the cache is
    // ready.
    ASSERT_TRUE(cache::Init(testing::RequireRedisUrl(), 10, 240, 0, "").ok());
    InitCaptcha();
  }
  void TearDown() override { cache::Close(); }
  // The digits as the answer text, read back from the store.
  std::string Answer(const std::string& id) {
    auto d = SR().Get(id, false);
    std::string s;
    // A failed read yields an empty text, which the size assertions in the tests turn into a
    // failure.
    if (d.ok())
      for (auto x : *d) s.push_back(static_cast<char>('0' + x));
    return s;
  }
};

TEST_F(Captcha, ConcurrentChecksOfOneIdentifierAnswerOnce) {
  for (int round = 0; round < 5; ++round) {
    std::string id = New(4);
    std::string ans = Answer(id);
    ASSERT_EQ(ans.size(), 4u);
    std::atomic<int> yes{0};
    std::vector<std::thread> ts;
    // Eight threads race with the right answer, and exactly one may win. If reading and deleting
    // were separate steps, several could see the digits before the key went.
    for (int t = 0; t < 8; ++t) ts.emplace_back([&] { yes += Yes(VerifyString(id, ans)) ? 1 : 0; });
    for (auto& t : ts) t.join();
    EXPECT_EQ(yes.load(), 1) << "round " << round;
    EXPECT_TRUE(cache::DoStrGet(std::string(kKeyPrefix) + id).error().Is(utils::ErrorKind::kNotFound));
  }
}

TEST_F(Captcha, VerifyOnceThenGone) {
  std::string id = New(4);
  ASSERT_EQ(id.size(), 20u);
  std::string ans = Answer(id);
  ASSERT_EQ(ans.size(), 4u);
  auto raw = cache::Get()->Do({"GET", std::string(kKeyPrefix) + id});
  auto j = nlohmann::json::parse(raw->str);
  EXPECT_TRUE(j["Img"].is_string());
  auto ttl = cache::Get()->Do({"TTL", std::string(kKeyPrefix) + id})->integer;
  // Only a lower bound is checked, because seconds may pass between storing and asking.
  EXPECT_GT(ttl, 290);
  EXPECT_TRUE(Yes(VerifyString(id, ans)));
  EXPECT_FALSE(Yes(VerifyString(id, ans)));
}

TEST_F(Captcha, WrongAnswerAlsoEndsIt) {
  std::string id = New(4);
  std::string ans = Answer(id);
  std::string wrong = ans;
  // The changed character stays a digit and the length stays the same, so only the value is wrong:
  // "1234" becomes "2234", and a leading 9 becomes 0.
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  struct Case {
    std::string answer;
  } bad[] = {{wrong}, {ans + "1"}, {ans.substr(0, 3)}, {""}, {"abcd"}};
  // The non-deleting check keeps the captcha alive, so each case is refused for its own text and
  // not because an earlier case used it up.
  for (const auto& c : bad) EXPECT_FALSE(Yes(VerifyStringNODel(id, c.answer))) << c.answer;
  EXPECT_FALSE(Yes(VerifyString(id, wrong)));
  EXPECT_FALSE(Yes(VerifyString(id, ans)));
}

TEST_F(Captcha, NoDelAnswersTwice) {
  std::string id = New(6);
  std::string ans = Answer(id);
  EXPECT_TRUE(Yes(VerifyStringNODel(id, ans)));
  EXPECT_TRUE(Yes(VerifyStringNODel(id, ans)));
  EXPECT_TRUE(Yes(VerifyString(id, ans)));
}

TEST_F(Captcha, IdentifierCannotNameOtherKeys) {
  std::string victim = testing::UniqueName("victim");
  ASSERT_TRUE(cache::DoStrSet(victim, "precious", 60).ok());
  // Neither the raw key nor anything with other characters reaches Redis.
  for (std::string id : {victim, std::string("a:b"), std::string("../x"), std::string(""), std::string(65, 'a'),
                         std::string("x y"), std::string("*")}) {
    EXPECT_FALSE(Yes(VerifyString(id, "1234"))) << id;
    // The 65-character identifier is one over the limit; the 64-character one below is accepted.
    EXPECT_TRUE(SR().Set(id, {1, 2, 3, 4}).error().Is(utils::ErrorKind::kInvalidArgument)) << id;
  }
  EXPECT_EQ(cache::DoStrGet(victim).value_or(""), "precious");
  EXPECT_TRUE(cache::DoDel(victim).ok());
  EXPECT_TRUE(SR().Set("abc", {1, 10}).error().Is(utils::ErrorKind::kInvalidArgument));  // not a digit
  EXPECT_TRUE(ValidId(std::string(64, 'Z')));
}

TEST_F(Captcha, StoreRoundTrip) {
  std::string id = testing::UniqueName("c");
  // Identifiers with other characters may be refused, so the unique name is cut down to letters
  // and digits.
  id.erase(std::remove_if(id.begin(), id.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }),
           id.end());
  ASSERT_TRUE(SR().Set(id, {0, 9, 5}).ok());
  auto d = SR().Get(id, true);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, (std::vector<unsigned char>{0, 9, 5}));
  EXPECT_TRUE(SR().Get(id, true).ok());  // reading never deletes
  EXPECT_TRUE(SR().Get(id + "x", false).error().Is(utils::ErrorKind::kNotFound));
  // The leading zero counts: answers are compared digit by digit, not as numbers.
  EXPECT_TRUE(Yes(VerifyString(id, "095")));
}

}  // namespace
}  // namespace tarni::appkit::captcha
