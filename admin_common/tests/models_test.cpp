// Golden JSON of the records: the exact reply form, and the cache form that
// keeps everything the database holds.
#include <gtest/gtest.h>

#include "admin_common/domain/models/models.h"

namespace tarni::admin {
namespace {

// Whole strings are compared, so key names, their order and the defaults written for unset fields
// are all fixed here. Adding, renaming or moving a written field changes the expected text.
TEST(RecordJson, ReplyFormsAreExact) {
  // The secret and a time are filled in so that their absence from the reply means they are left
  // out, not merely empty.
  Zone z{"z1", "zone one", "http://z1:8080", "d", "very-secret", 0, TimePoint(std::chrono::seconds(5)), {}};
  EXPECT_EQ(json::Encode(z), R"({"id":"z1","name":"zone one","host":"http://z1:8080","description":"d","type":0})");

  User u;
  u.id = "u1";
  u.user_name = "Ann";
  u.password = "pw-hash";
  u.email = "a@x";
  EXPECT_EQ(json::Encode(u),
            R"({"id":"u1","username":"Ann","product_code":"","language":"","time_zone":0,"email":"a@x",)"
            R"("phone_number":"","pic_url":"","account":"","role":0,"company_role":0,"sg_id":"","company_id":"",)"
            R"("company":"","online":0,"in_blacklist":false})");
  // Keys are matched without regard to case, here ID and USERNAME. A password in the input is
  // dropped without an error and the field stays empty.
  User back;
  ASSERT_TRUE(json::Decode(R"({"ID":"u2","password":"given","USERNAME":"B"})", back).ok());
  EXPECT_EQ(back.id, "u2");
  EXPECT_EQ(back.user_name, "B");
  EXPECT_EQ(back.password, "");

  // overdraw_n is text and over_draw_n a number, two separate fields with nearly the same name.
  // The start time is set but does not appear in the reply.
  ServerConfig sc;
  sc.id = 1;
  sc.overdraw_n = "1.25";
  sc.size_n = "3";
  sc.over_draw_n = 1.5;
  sc.system_start_dt = TimePoint(std::chrono::seconds(100));
  EXPECT_EQ(json::Encode(sc),
            R"({"id":1,"version":"","compatibility_s":0,"compatibility_e":0,"max_available_traffic":0,)"
            R"("tarni_manager_code":"","max_upload_bps":0,"max_download_bps":0,"project_max_segs_num":0,)"
            R"("project_min_seg_size":0,"project_max_seg_size":0,"calcu_traffic_interval":0,"package_expire":0,)"
            R"("package_delete_expire":0,"overdraw_n":"1.25","size_n":"3","security_group":0,"server_name":"",)"
            R"("server_type":"","hostname":"","over_draw_n":1.5,"system_id":""})");

  // The reply's id is the text sg-a; the numeric 7 is not written. The details key is missing
  // while the list is empty and appears with its first row.
  SecurityGroup g{7, "sg-a", "G", "desc", "c1", {}, {}, {}};
  EXPECT_EQ(json::Encode(g), R"({"id":"sg-a","name":"G","description":"desc","company_id":"c1"})");
  g.details.push_back({3, "sg-a", "dev", 1, "laptop", {}, {}});
  EXPECT_EQ(json::Encode(g), R"({"id":"sg-a","name":"G","description":"desc","company_id":"c1",)"
                             R"("details":[{"id":3,"sg_detail":"dev","type":1,"description":"laptop"}]})");
}

TEST(RecordJson, CacheFormsKeepTimesAndNeverThePassword) {
  ServerConfig sc;
  sc.id = 2;
  sc.system_start_dt = TimePoint(std::chrono::seconds(1700000000));
  sc.update_at = TimePoint(std::chrono::seconds(1700000100));
  sc.system_id = "abc";
  CacheForm<ServerConfig> back;
  // The wrapper is needed on both sides: the plain reply form has no start time, so encoding
  // without it would lose the value compared below.
  ASSERT_TRUE(json::Decode(json::Encode(CacheForm<ServerConfig>{sc}), back).ok());
  EXPECT_EQ(back.value.system_start_dt, sc.system_start_dt);
  EXPECT_EQ(back.value.update_at, sc.update_at);
  EXPECT_EQ(back.value.system_id, "abc");

  SmtpServer s;
  s.id = 1;
  s.host = "smtp.x";
  s.password = "c2VjcmV0";
  s.update_at = TimePoint(std::chrono::seconds(9));
  std::string cached = json::Encode(CacheForm<SmtpServer>{s});
  // Both the key name and the value are searched for, so the password would be noticed even under
  // another key.
  EXPECT_EQ(cached.find("password"), std::string::npos) << cached;
  EXPECT_EQ(cached.find("c2VjcmV0"), std::string::npos) << cached;
  CacheForm<SmtpServer> sb;
  ASSERT_TRUE(json::Decode(cached, sb).ok());
  EXPECT_EQ(sb.value.update_at, s.update_at);
  EXPECT_EQ(sb.value.host, "smtp.x");

  // One detail row is given so that its absence from the cached text is a real omission. The
  // numeric id 7, which the reply form hides, must survive here.
  SecurityGroup g{7, "sg-a", "G", "", "", TimePoint(std::chrono::seconds(11)), {}, {{1, "sg-a", "d", 0, "", {}, {}}}};
  std::string gc = json::Encode(CacheForm<SecurityGroup>{g});
  EXPECT_EQ(gc.find("details"), std::string::npos) << gc;
  CacheForm<SecurityGroup> gb;
  ASSERT_TRUE(json::Decode(gc, gb).ok());
  EXPECT_EQ(gb.value.id, 7);
  EXPECT_EQ(gb.value.create_at, g.create_at);
}

TEST(RecordJson, WorkspaceJobAndMembershipForms) {
  // Without creator, statistics or zone: no such keys at all; the flag is a boolean here.
  Workspace w;
  w.id = "w1";
  w.allow_pkg_level_expiration = true;
  w.create_at = TimePoint(std::chrono::seconds(7));
  auto j = json::ToValue(w);
  EXPECT_FALSE(j.contains("creater") || j.contains("stat") || j.contains("zone") || j.contains("create_at"));
  EXPECT_EQ(j["allow_pkg_level_expiration"], true);
  EXPECT_EQ(j["max_segs_num"], 0);
  // Statistics at their defaults are enough to bring the key in: its presence depends on whether a
  // value is set, not on what it holds.
  w.stat = WorkspaceStat{};
  EXPECT_TRUE(json::ToValue(w).contains("stat"));
  // Its cache form keeps the times.
  CacheForm<Workspace> back;
  ASSERT_TRUE(json::FromValue(json::ToValue(CacheForm<Workspace>{w}), back).ok());
  EXPECT_EQ(back.value.create_at, w.create_at);

  PackageJob pj;
  pj.id = "j1";
  pj.start_at.t = TimePoint(std::chrono::seconds(1709251200));
  pj.transmission_type = 2;
  j = json::ToValue(pj);
  EXPECT_EQ(j["start_time"], "2024-03-01T00:00:00Z");
  EXPECT_EQ(j["finish_time"], "0001-01-01T00:00:00Z");  // never finished: the zero time
  EXPECT_FALSE(j.contains("package_id"));
  // Eight in the morning at +08:00 is midnight UTC, so it equals the start set above. The zero
  // time decodes to an unset finish, and text that is no time is an error.
  PackageJob decoded;
  ASSERT_TRUE(json::FromValue(json::Value::parse(R"({"start_time":"2024-03-01T08:00:00+08:00","finish_time":"0001-01-01T00:00:00Z"})"),
                              decoded)
                  .ok());
  EXPECT_EQ(decoded.start_at, pj.start_at);
  EXPECT_FALSE(decoded.finish_at.t);
  EXPECT_FALSE(json::FromValue(json::Value::parse(R"({"start_time":"yesterday"})"), decoded).ok());

  struct Kind {
    int64_t value;
    const char* name;
  };
  for (const Kind k : {Kind{0, "N/A"}, Kind{1, "Normal"}, Kind{2, "Archive"}, Kind{3, "Retrieve"}, Kind{4, "N/A"}})
    EXPECT_STREQ(TransmissionTypeName(k.value), k.name);

  // The user id is set, yet the record encodes to an empty object.
  UserWorkspace m;
  m.user_id = "u1";
  EXPECT_EQ(json::Encode(m), "{}");
  File f;
  f.encryption_block_size = 4096;
  EXPECT_EQ(json::ToValue(f)["encryption_block_size"], 4096);
  CompanyZone cz{"c1", "z1", std::nullopt};
  EXPECT_TRUE(json::ToValue(cz).contains("CompanyID"));
}

}  // namespace
}  // namespace tarni::admin
