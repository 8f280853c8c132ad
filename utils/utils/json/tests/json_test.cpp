#include "utils/utils/json/json.h"

#include <gtest/gtest.h>

namespace json = tarni::utils::json;

namespace {

struct UserInfo {
  std::string id, name;
  TARNI_JSON(s, f) {
    f("id", s.id);
    f("name", s.name);
  }
};

struct Profile {
  std::string name;
  uint64_t size = 0;
  TARNI_JSON(s, f) {
    f("name", s.name);
    f("size", s.size);
  }
};

struct Record {
  std::string id;
  Profile profile;
  int64_t signed_big = 0;
  uint64_t unsigned_big = 0;
  int32_t small = 0;
  bool flag = false;
  double ratio = 0;
  std::vector<std::string> segments;
  std::vector<UserInfo> receivers;
  std::optional<UserInfo> creator;
  std::optional<int64_t> job_create_at;
  std::string note;
  std::map<std::string, int> counts;
  json::Value extra;
  TARNI_JSON(s, f) {
    f("Id", s.id);
    f.Embed(s.profile);
    f("signed_big", s.signed_big);
    f("unsigned_big", s.unsigned_big);
    f("small", s.small);
    f("flag", s.flag);
    f("ratio", s.ratio, json::kOmitEmpty);
    f("segments", s.segments, json::kOmitEmpty);
    f("receivers", s.receivers, json::kNullEmpty);
    f("creator", s.creator, json::kOmitEmpty);
    f("job_create_at", s.job_create_at);
    f("note", s.note, json::kOmitEmpty);
    f("counts", s.counts, json::kOmitEmpty);
    f("extra", s.extra, json::kOmitEmpty);
  }
};

TEST(Json, GoldenEmptyRecordWritesAlwaysKeysOnly) {
  Record r;
  EXPECT_EQ(json::Encode(r),
            R"({"Id":"","name":"","size":0,"signed_big":0,"unsigned_big":0,"small":0,"flag":false,)"
            R"("receivers":null,"job_create_at":null})");
}

TEST(Json, GoldenFullRecord) {
  Record r;
  r.id = "f1";
  r.profile = {"a \"b\"\n", 3};
  r.signed_big = INT64_MIN;
  r.unsigned_big = UINT64_MAX;
  r.small = -7;
  r.flag = true;
  r.ratio = 0.5;
  r.segments = {"f1-1", "f1-2"};
  r.receivers = {{"u1", "ann"}};
  r.creator = UserInfo{"u2", ""};
  r.job_create_at = 1700000000;
  r.note = "x";
  r.counts = {{"b", 2}, {"a", 1}};
  r.extra = json::Value::parse(R"({"k":[1,2]})");
  EXPECT_EQ(json::Encode(r),
            R"({"Id":"f1","name":"a \"b\"\n","size":3,"signed_big":-9223372036854775808,)"
            R"("unsigned_big":18446744073709551615,"small":-7,"flag":true,"ratio":0.5,)"
            R"("segments":["f1-1","f1-2"],"receivers":[{"id":"u1","name":"ann"}],)"
            R"("creator":{"id":"u2","name":""},"job_create_at":1700000000,"note":"x",)"
            R"("counts":{"a":1,"b":2},"extra":{"k":[1,2]}})");
}

TEST(Json, RoundTripKeepsExact64BitValues) {
  Record r;
  r.signed_big = 9007199254740993;  // not representable as a double
  r.unsigned_big = 18446744073709551615ULL;
  Record back;
  ASSERT_TRUE(json::Decode(json::Encode(r), back).ok());
  EXPECT_EQ(back.signed_big, 9007199254740993);
  EXPECT_EQ(back.unsigned_big, 18446744073709551615ULL);
}

TEST(Json, DecodeMatchesKeysWithoutCaseAndIgnoresUnknown) {
  Record r;
  auto e = json::Decode(R"({"ID":"f9","NAME":"n","Size":12,"unknown":{"deep":[1]},"Receivers":[{"Id":"u"}]})", r);
  ASSERT_TRUE(e.ok()) << e.error().message;
  EXPECT_EQ(r.id, "f9");
  EXPECT_EQ(r.profile.name, "n");
  EXPECT_EQ(r.profile.size, 12u);
  ASSERT_EQ(r.receivers.size(), 1u);
  EXPECT_EQ(r.receivers[0].id, "u");
}

TEST(Json, ExactKeyWinsOverCaseFold) {
  Record r;
  ASSERT_TRUE(json::Decode(R"({"id":"fold","Id":"exact"})", r).ok());
  EXPECT_EQ(r.id, "exact");
}

TEST(Json, MissingKeysAndNullLeaveZeroValues) {
  Record r;
  ASSERT_TRUE(json::Decode(R"({"name":null,"creator":null})", r).ok());
  EXPECT_EQ(r.id, "");
  EXPECT_EQ(r.profile.size, 0u);
  EXPECT_FALSE(r.creator.has_value());
  EXPECT_FALSE(r.job_create_at.has_value());
  Record n;
  EXPECT_TRUE(json::Decode("null", n).ok());
}

TEST(Json, TypeMismatchesAreClearErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"size":"12"})", "size: cannot read a string as integer"},
      {R"({"small":3000000000})", "small: number 3000000000 out of range"},
      {R"({"unsigned_big":-1})", "unsigned_big: number -1 out of range"},
      {R"({"signed_big":1.5})", "signed_big: number 1.5 is not an integer"},
      // Whole numbers past 64 bits reach the reader as doubles.
      {R"({"unsigned_big":18446744073709551616})", "unsigned_big: number 1.8446744073709552e+19 out of range"},
      {R"({"signed_big":-1e19})", "signed_big: number -1e+19 out of range"},
      {R"({"small":2147483648.0})", "small: number 2147483648.0 out of range"},
      {R"({"small":-2147483649.0})", "small: number -2147483649.0 out of range"},
      {R"({"signed_big":1e19})", "signed_big: number 1e+19 out of range"},
      {R"({"unsigned_big":1e19})", "unsigned_big: number 1e+19 is not an integer"},
      {R"({"small":2.0})", "small: number 2.0 is not an integer"},
      {R"({"flag":1})", "flag: cannot read a number as bool"},
      {R"({"segments":"a"})", "segments: cannot read a string as list"},
      {R"({"receivers":[{"id":"a"},{"id":5}]})", "receivers[1].id: cannot read a number as string"},
      {R"({"counts":{"a":"x"}})", "counts.a: cannot read a string as integer"},
      {R"([1,2])", "cannot read a list as object"},
      {R"({"Id":)", nullptr},
      {"not json", nullptr},
      {R"({"a":1} trailing)", nullptr},
  };
  for (const auto& c : cases) {
    Record r;
    auto e = json::Decode(c.text, r);
    ASSERT_FALSE(e.ok()) << c.text;
    if (c.message)
      EXPECT_EQ(e.error().message, c.message) << c.text;
    else
      EXPECT_EQ(e.error().message.rfind("invalid JSON: ", 0), 0u) << e.error().message;
  }
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  Profile p{std::string("a\xff" "b\x01", 4), 0};
  EXPECT_EQ(json::Encode(p), "{\"name\":\"a\xEF\xBF\xBD" "b\\u0001\",\"size\":0}");
  json::Value v = std::string("\xc3");
  EXPECT_EQ(json::Encode(v), "\"\xEF\xBF\xBD\"");
}

TEST(Json, TopLevelListsAndScalars) {
  std::vector<Profile> v;
  ASSERT_TRUE(json::Decode(R"([{"name":"a"},null,{"SIZE":2}])", v).ok());
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[2].size, 2u);
  EXPECT_EQ(json::Encode(std::vector<Profile>{}), "[]");
  EXPECT_EQ(json::Encode(std::string("x")), R"("x")");
  EXPECT_EQ(json::Encode(1.25), "1.25");
}

}  // namespace
