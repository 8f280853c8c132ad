// The transfer-facing routes, the task-state reports and the relays of the
// real zone program on MariaDB and the test Redis, with stand-in nodes at
// their own loopback addresses and stand-in transfer services that check
// the zone token with their own HS256 code.
#include <gtest/gtest.h>

#include "utils/utils/cache/redis.h"
#include "zone/app/tests/zone_peers.h"

namespace tarni::zone::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers McAuth() { return {{"Authorization", "Bearer " + ZoneToken(kZoneId)}}; }
Headers NodeAuthHeader(const ZoneNode& n) { return {{"Authorization", "Bearer " + n.token}}; }
Headers ServiceKey() { return {{"x-tarni-service-key", "test-service-key"}}; }

ZoneEnv& Prepared(ZoneEnv& e) {
  e.profile["api"]["trusted_proxies"] = "127.0.0.1";
  return e;
}

json File(const std::string& storage, const std::string& id = "f1") {
  return {{"Id", id}, {"PackageId", "p1"}, {"Storage", storage}, {"NumSegs", 3}, {"SegStartNo", 1}};
}

std::string Url(const std::string& type, const std::string& node, const std::string& storage,
                const std::string& path = "a.txt", const std::string& zone = kZoneId) {
  return type + "://" + zone + "/" + node + "/" + storage + "/" + path;
}

TEST(ZoneDispatch, UploadDownloadAndTest) {
  ZoneEnv e("mysql");
  Prepared(e).profile["archive"]["save_format"] = "company_id,workspace_id,user_id";
  e.StartServing();
  StandInNode a("127.0.42.1"), b("127.0.42.2"), c("127.0.42.3"), d("127.0.42.4"), s3("127.0.42.5"),
      g("127.0.42.7"), h("127.0.42.8");
  ZoneNode na = AddNode(e, a.ip(), 0, {Storage("fs", "d1")}, 900, 900, "198.51.100.1");
  ZoneNode nb = AddNode(e, b.ip(), 5, {Storage("fs", "d2")}, 1, 1);
  ZoneNode nc = AddNode(e, c.ip(), 1, {Storage("nas", "share", 100)}, 50, 5);
  ZoneNode nd = AddNode(e, d.ip(), 1, {Storage("nas", "share", 100)}, 10, 60);
  ZoneNode ns3 = AddNode(e, s3.ip(), 2, {Storage("s3", "bkt", 0, 1000)});
  ZoneNode nf = AddNode(e, "127.0.42.6", 0, {Storage("fs", "d6")}, 1000, 1000);  // nothing listens there
  ZoneNode ng = AddNode(e, g.ip(), 0, {Storage("nas", "share2")}, 500, 0);
  ZoneNode nh = AddNode(e, h.ip(), 3, {Storage("nas", "share2")}, 0, 0);

  struct Case {
    const char* name;
    json req;
    int status;
    StandInNode* node;  // the node that gets POST /upload
    std::string host;   // of the answer
  } cases[] = {
      {"fs: its node, public address", {{"file", File(Url("fs", na.id, "d1"))}}, 200, &a, "198.51.100.1"},
      {"fs: no public address, the node's address", {{"file", File(Url("fs", nb.id, "d2"))}}, 200, &b, "127.0.42.2"},
      {"fs: reserved characters", {{"file", File(Url("fs", na.id, "d1", "100%/x#y?z.txt"))}}, 200, &a, "198.51.100.1"},
      {"nas: lower rx of the share", {{"file", File(Url("nas", "x", "share"))}}, 200, &d, "127.0.42.4"},
      {"nas: priority before bandwidth", {{"file", File(Url("nas", "x", "share2"))}}, 200, &g, "127.0.42.7"},
      {"last storage url: the share", {{"file", File("")}, {"last_storage_url", Url("nas", "x", "share")}, {"Size", 80}},
       200, &d, "127.0.42.4"},
      {"last storage url: no room on the share", {{"file", File("")}, {"last_storage_url", Url("nas", "x", "share")},
                                                  {"Size", 150}}, 500, nullptr, ""},
      {"new file: the s3 storage", {{"file", File("")}}, 200, &s3, "127.0.42.5"},
      {"segments of the file", {{"file", File(Url("fs", na.id, "d1"))}, {"segments", {"f1-1", "f1-3"}}}, 200, &a,
       "198.51.100.1"},
      {"segment of another file", {{"file", File(Url("fs", na.id, "d1"))}, {"segments", {"f1-1", "f2-1"}}}, 400, nullptr, ""},
      {"storage url of another zone", {{"file", File(Url("fs", na.id, "d1", "a", "aaaaaaaaaaaaaaaaaaaaaaaa"))}}, 400,
       nullptr, ""},
      {"unknown node", {{"file", File(Url("fs", "ffffffffffffffffffffffff", "d1"))}}, 500, nullptr, ""},
      {"unparsable storage url", {{"file", File("fs://" + std::string(kZoneId) + "/" + na.id)}}, 500, nullptr, ""},
      {"node down", {{"file", File(Url("fs", nf.id, "d6"))}}, 500, nullptr, ""},
      {"not json", "x", 400, nullptr, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    size_t before = k.node ? k.node->Calls("/upload").size() : 0;
    auto ans = Call("POST", e.Api("/upload"), k.req.is_string() ? "{" : k.req.dump(), McAuth());
    ASSERT_EQ(ans.status, k.status) << ans.body;
    if (k.status == 400) EXPECT_EQ(ans.body, R"({"errno":107,"errmsg":"invalid param"})");
    if (std::string(k.name) == "node down") EXPECT_EQ(ans.body, R"({"errno":147,"errmsg":"node access failed"})");
    if (k.status == 500 && std::string(k.name) != "node down")
      EXPECT_EQ(ans.body, R"({"errno":148,"errmsg":"node not found"})");
    if (!k.node) continue;
    auto calls = k.node->Calls("/upload");
    ASSERT_EQ(calls.size(), before + 1);
    const std::map<StandInNode*, ZoneNode*> zone_node = {{&a, &na}, {&b, &nb},   {&c, &nc}, {&d, &nd},
                                                         {&s3, &ns3}, {&g, &ng}, {&h, &nh}};
    ExpectNodeCredential(calls.back(), *zone_node.at(k.node));
    EXPECT_EQ(ans.Json()["host"], k.host);
    EXPECT_EQ(ans.Json()["port"], 7);
  }
  // The new file went to the s3 bucket, named in the request to the node.
  EXPECT_EQ(json::parse(s3.Calls("/upload").back().body)["storage_name"], "bkt");
  // The reserved characters reached the node as they were sent.
  EXPECT_EQ(json::parse(a.Calls("/upload")[1].body)["file"]["Storage"], Url("fs", na.id, "d1", "100%/x#y?z.txt"));

  // A node's own error answer passes unchanged.
  a.Answer("/upload", 404, R"({"errno":108,"errmsg":"resouece not found"})");
  auto ans = Call("POST", e.Api("/upload"), json({{"file", File(Url("fs", na.id, "d1"))}}).dump(), McAuth());
  EXPECT_EQ(ans.status, 404);
  EXPECT_EQ(ans.body, R"({"errno":108,"errmsg":"resouece not found"})");
  a.ClearAnswer("/upload");

  // Archive mode: the save folder, and values that would leave it.
  json arch = {{"file", File(Url("fs", na.id, "d1"))}, {"save_mode", 2}, {"user_id", "u1"},
               {"project", {{"id", "w1"}, {"company_id", "c1"}}}};
  ans = Call("POST", e.Api("/upload"), arch.dump(), McAuth());
  ASSERT_EQ(ans.status, 200) << ans.body;
  EXPECT_EQ(json::parse(a.Calls("/upload").back().body)["archive_save_folder"], "c1/w1/u1");
  for (const char* user : {"../u2", "..", "x/y"}) {
    SCOPED_TRACE(user);
    arch["user_id"] = user;
    EXPECT_EQ(Call("POST", e.Api("/upload"), arch.dump(), McAuth()).status, 400);
  }
  arch["user_id"] = "u1";
  arch["project"]["company_id"] = "";
  EXPECT_EQ(Call("POST", e.Api("/upload"), arch.dump(), McAuth()).status, 400);

  // Downloads: fs by its node, nas by the lower tx; the host is filled the same way.
  ans = Call("POST", e.Api("/download"), json({{"file", File(Url("fs", na.id, "d1"))}}).dump(), McAuth());
  ASSERT_EQ(ans.status, 200) << ans.body;
  EXPECT_EQ(ans.Json()["host"], "198.51.100.1");
  EXPECT_EQ(a.Calls("/download").size(), 1u);
  ans = Call("POST", e.Api("/download"), json({{"file", File(Url("nas", "x", "share"))}}).dump(), McAuth());
  ASSERT_EQ(ans.status, 200) << ans.body;
  EXPECT_EQ(c.Calls("/download").size(), 1u);
  EXPECT_EQ(Call("POST", e.Api("/download"), json({{"file", File(Url("fs", na.id, "d1", "a", "bbbbbbbbbbbbbbbbbbbbbbbb"))}}).dump(),
                 McAuth()).status, 400);

  // A protocol test (upload keys): priority 0, then the lower rx among them.
  ans = Call("POST", e.Api("/ubex_test"), json({{"operation", 1}}).dump(), McAuth());
  ASSERT_EQ(ans.status, 200) << ans.body;
  EXPECT_EQ(g.Calls("/ubex_test").size(), 1u);
  EXPECT_EQ(ans.Json()["host"], "127.0.42.7");

  // The node's transfer token reaches the transfer service, never the log.
  EXPECT_EQ(ans.Json()["token"], "node-transfer-token-7");
  EXPECT_EQ(e.prog.Log().find("node-transfer-token-7"), std::string::npos);

  // Without the zone token nothing is dispatched.
  EXPECT_EQ(Call("POST", e.Api("/upload"), json({{"file", File(Url("fs", na.id, "d1"))}}).dump()).status, 401);
  (void)nc;
  (void)nh;
}

TEST(ZoneDispatch, SaveFormatRules) {
  // A format every archive upload would refuse stops the start, naming why.
  struct Bad {
    const char* format;
    const char* reason;
  } bads[] = {
      {"user_id,package_id", "names no company or workspace segment"},
      {"workspace_id,company_id", "segment company_id (level 1) comes after level 2"},
      {"workspace_id,bucket", "unrecognised segment 'bucket'"},
      {"workspace_id, user_id", "unrecognised segment ' user_id'"},
  };
  for (const auto& b : bads) {
    SCOPED_TRACE(b.format);
    ZoneEnv e("mysql");
    e.profile["archive"]["save_format"] = b.format;
    e.Identity();
    e.prog.WriteProfile(e.profile);
    e.prog.Start();
    EXPECT_EQ(e.prog.WaitExit(), 1) << e.prog.Log();
    EXPECT_NE(e.prog.Log().find(b.reason), std::string::npos) << e.prog.Log();
    EXPECT_EQ(e.prog.Log().find("http run"), std::string::npos);
  }
  // A usable one serves archive uploads.
  ZoneEnv e("mysql");
  Prepared(e).profile["archive"]["save_format"] = "company_id,workspace_id,package_id";
  e.StartServing();
  StandInNode a("127.0.43.1");
  ZoneNode na = AddNode(e, a.ip(), 0, {Storage("fs", "d1")});
  json arch = {{"file", File(Url("fs", na.id, "d1"))}, {"save_mode", 2}, {"user_id", "u1"},
               {"project", {{"id", "w1"}, {"company_id", "c1"}}}};
  auto ans = Call("POST", e.Api("/upload"), arch.dump(), McAuth());
  EXPECT_EQ(ans.status, 200) << ans.body;
  ASSERT_EQ(a.Calls("/upload").size(), 1u);
  EXPECT_EQ(json::parse(a.Calls("/upload")[0].body)["archive_save_folder"], "c1/w1/p1");
}

json State(const std::string& codename, const std::string& task, int64_t state, const std::string& seg = "") {
  return {{"manage_center_codename", codename}, {"task_id", task}, {"file_id", "f1"}, {"state", state},
          {"segment_id", seg}};
}

std::vector<std::string> TaskIds(const json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& s : list) out.push_back(s["task_id"]);
  return out;
}

// A zone serving two transfer services, mc1 (the first row) and mc2.
struct TwoCenters {
  TransferStandIn t1{"mc1"}, t2{"mc2"};
  ZoneEnv e{"mysql"};
  TwoCenters() {
    Prepared(e);
    AddManageCenter(e, "mc1", t1.url);
    AddManageCenter(e, "mc2", t2.url);
  }
};

TEST(ZoneReports, TaskStatesPerTransferService) {
  TwoCenters w;
  auto& [t1, t2, e] = w;
  t2.Kill();  // mc2 cannot be reached
  e.StartServing();
  StandInNode a("127.0.44.1");
  ZoneNode na = AddNode(e, a.ip(), 0, {Storage("fs", "d1")});

  t1.Control({{"refuse", {"t2", "t4"}}});
  json batch = json::array({State("mc1", "t1", 1), State("mc2", "u1", 1), State("mc1", "t2", 1, "f1-1"),
                            State("mc1", "t3", 1, "f1-2"), State("mc2", "u2", 2), State("mc1", "t4", 2),
                            State("mc1", "t5", 3), State("nope", "v1", 1)});
  auto ans = Call("POST", e.Api("/nodes/tasks/state"), batch.dump(), NodeAuthHeader(na));
  ASSERT_EQ(ans.status, 200) << ans.body;
  auto back = TaskIds(ans.Json());
  std::sort(back.begin(), back.end());
  EXPECT_EQ(back, (std::vector<std::string>{"t2", "t4", "u1", "u2", "v1"}));
  auto got = t1.Calls("/tasks/state");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]["authorized"].get<bool>());
  EXPECT_EQ(TaskIds(json::parse(got[0]["body"].get<std::string>())),
            (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5"}));

  // All accepted, written as [] or as null: the node gets null.
  t1.Control({{"refuse", json::array()}});
  for (const char* accepted : {"[]", "null"}) {
    SCOPED_TRACE(accepted);
    t1.Control({{"accepted_as", accepted}});
    ans = Call("POST", e.Api("/nodes/tasks/state"), json::array({State("mc1", "t6", 1)}).dump(), NodeAuthHeader(na));
    EXPECT_EQ(ans.status, 200);
    EXPECT_EQ(ans.body, "null");
  }
  // An empty batch forwards nothing.
  size_t calls = t1.Calls("/tasks/state").size();
  ans = Call("POST", e.Api("/nodes/tasks/state"), "[]", NodeAuthHeader(na));
  EXPECT_EQ(ans.body, "null");
  EXPECT_EQ(t1.Calls("/tasks/state").size(), calls);
  EXPECT_EQ(Call("POST", e.Api("/nodes/tasks/state"), "[]").status, 401);

  // The zone's key changes (the manager's zone record with it): the next
  // report after the restart is signed with the new key, whatever a token
  // cache under the old names holds.
  ASSERT_EQ(e.prog.Stop(), 0);
  auto pool = utils::cache::NewRedisPool(tarni::testing::RequireRedisUrl());
  ASSERT_TRUE(pool.ok());
  std::string stale = *utils::jwt::SignHS256({{"iss", kZoneId}, {"aud", "mc1"}},
                                             std::string(utils::jwt::kDefaultZoneTokenSalt) + kZoneKey);
  ASSERT_TRUE((*pool)->Do({"SETEX", e.prefix + "tarni:mc:mc1:token", "3600", stale}).ok());
  ASSERT_TRUE((*pool)->Do({"SETEX", "tarni:mc:mc1:token", "3600", stale}).ok());
  e.Identity(kZoneId, "the-new-zone-key");
  t1.Control({{"key", "the-new-zone-key"}});
  e.prog.Start();
  ASSERT_TRUE(e.prog.WaitServing()) << e.prog.Log();
  ans = Call("POST", e.Api("/nodes/tasks/state"), json::array({State("mc1", "t7", 1)}).dump(), NodeAuthHeader(na));
  EXPECT_EQ(ans.body, "null");
  EXPECT_TRUE(t1.Log().back()["authorized"].get<bool>());
  (void)(*pool)->Do({"DEL", "tarni:mc:mc1:token"});
}

// The manage_center rows are read beside the token check, before the batch
// is known: the answers are those of reads one after the other. A code name
// that differs from its row's only where the table's collation does not
// care goes wherever a read by code name sends it; a table that cannot be
// read sends the batch back; with the node table unreadable too, the token
// check's 500/151 is the answer; a refused token is 401 whatever the rows.
TEST(ZoneReports, TaskStatesAnswerAsReadsInTurn) {
  TwoCenters w;
  auto& [t1, t2, e] = w;
  e.StartServing();
  StandInNode a("127.0.47.1");
  ZoneNode na = AddNode(e, a.ip(), 0, {Storage("fs", "d1")});
  auto by_name = e.db.db().Query("SELECT id FROM manage_center WHERE codename = ?", {"MC1"});
  ASSERT_TRUE(by_name.ok()) << by_name.error().message;
  bool found_by_name = by_name->size() == 1;
  auto ans = Call("POST", e.Api("/nodes/tasks/state"), json::array({State("MC1", "c1", 1), State("mc2", "c2", 1)}).dump(),
                  NodeAuthHeader(na));
  ASSERT_EQ(ans.status, 200) << ans.body;
  // Found or not, "MC1" is refused: the row's transfer service does not
  // take a token for an audience of another spelling.
  EXPECT_EQ(TaskIds(ans.Json()), std::vector<std::string>{"c1"});
  EXPECT_EQ(t1.Calls("/tasks/state").size(), found_by_name ? 1u : 0u);
  EXPECT_EQ(t2.Calls("/tasks/state").size(), 1u);

  json batch = json::array({State("mc1", "d1", 1), State("mc2", "d2", 1)});
  ASSERT_TRUE(e.db.db().Exec("RENAME TABLE manage_center TO manage_center_away").ok());
  ans = Call("POST", e.Api("/nodes/tasks/state"), batch.dump(), NodeAuthHeader(na));
  EXPECT_EQ(ans.status, 200) << ans.body;
  EXPECT_EQ(TaskIds(ans.Json()), (std::vector<std::string>{"d1", "d2"}));
  ASSERT_TRUE(e.db.db().Exec("RENAME TABLE node TO node_away").ok());
  ans = Call("POST", e.Api("/nodes/tasks/state"), batch.dump(), NodeAuthHeader(na));
  EXPECT_EQ(ans.status, 500);
  EXPECT_EQ(ans.body, R"({"errno":151,"errmsg":"db failed"})");
  ASSERT_TRUE(e.db.db().Exec("RENAME TABLE node_away TO node").ok());
  ans = Call("POST", e.Api("/nodes/tasks/state"), batch.dump(), {{"Authorization", "Bearer not-a-token"}});
  EXPECT_EQ(ans.status, 401);
  ASSERT_TRUE(e.db.db().Exec("RENAME TABLE manage_center_away TO manage_center").ok());
  ans = Call("POST", e.Api("/nodes/tasks/state"), batch.dump(), NodeAuthHeader(na));
  EXPECT_EQ(ans.body, "null");
  EXPECT_EQ(t1.Calls("/tasks/state").size(), found_by_name ? 2u : 1u);
}

// The groups of one batch go out together: while one transfer service holds
// its answer, the other one already has its states.
TEST(ZoneReports, GroupsAreSentTogether) {
  TwoCenters w;
  auto& [t1, t2, e] = w;
  e.StartServing();
  StandInNode a("127.0.46.1");
  ZoneNode na = AddNode(e, a.ip(), 0, {Storage("fs", "d1")});
  t2.Control({{"hold", true}});
  Answer ans;
  std::thread node([&] {
    // mc2's group comes first in the batch.
    ans = Call("POST", e.Api("/nodes/tasks/state"), json::array({State("mc2", "u1", 1), State("mc1", "t1", 1)}).dump(),
               NodeAuthHeader(na));
  });
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {  // well inside the 5 s a held report may take
    seen = !t1.Calls("/tasks/state").empty();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  t2.Control({{"release", true}});
  node.join();
  EXPECT_TRUE(seen) << "mc1 got its states only after mc2 answered";
  EXPECT_EQ(ans.status, 200);
  EXPECT_EQ(ans.body, "null");
}

TEST(ZoneReports, StopReachesTheReportingNodeAndDeletesGoPerNode) {
  TransferStandIn t1("mc1");
  ZoneEnv e("mysql");
  Prepared(e);
  AddManageCenter(e, "mc1", t1.url);
  e.StartServing();
  StandInNode a("127.0.45.1"), b("127.0.45.2");
  ZoneNode na = AddNode(e, a.ip(), 0, {Storage("fs", "d1"), Storage("nas", "share")});
  ZoneNode nb = AddNode(e, b.ip(), 0, {Storage("fs", "d2")});
  // b reports t2 and t3, a reports t1.
  ASSERT_EQ(Call("POST", e.Api("/nodes/tasks/state"), json::array({State("mc1", "t1", 1)}).dump(), NodeAuthHeader(na)).status, 200);
  ASSERT_EQ(Call("POST", e.Api("/nodes/tasks/state"),
                 json::array({State("mc1", "t2", 1, "f1-1"), State("mc1", "t3", 1)}).dump(), NodeAuthHeader(nb)).status,
            200);
  auto ans = Call("POST", e.Api("/tasks/stop"), R"(["t1","t2","never-reported","t3"])", McAuth());
  EXPECT_EQ(ans.status, 200);
  EXPECT_EQ(ans.body, "null");
  ASSERT_TRUE(a.WaitCalls("/tasks/stop", 1));
  ASSERT_TRUE(b.WaitCalls("/tasks/stop", 1));
  EXPECT_EQ(a.Calls("/tasks/stop")[0].body, R"(["t1"])");
  EXPECT_EQ(b.Calls("/tasks/stop")[0].body, R"(["t2","t3"])");
  ExpectNodeCredential(b.Calls("/tasks/stop")[0], nb);

  json files = json::array({File(Url("fs", na.id, "d1", "x")), File(Url("fs", nb.id, "d2", "y")),
                            File(Url("nas", "z", "share", "w")), File(Url("fs", "ffffffffffffffffffffffff", "d", "q"))});
  ans = Call("DELETE", e.Api("/files"), files.dump(), McAuth());
  EXPECT_EQ(ans.status, 200);
  ASSERT_TRUE(a.WaitCalls("/files", 1));
  ASSERT_TRUE(b.WaitCalls("/files", 1));
  json on_a = json::parse(a.Calls("/files")[0].body);
  ASSERT_EQ(on_a.size(), 2u);  // its fs file and the share's file, in one call
  EXPECT_EQ(on_a[0]["Storage"], Url("fs", na.id, "d1", "x"));
  EXPECT_EQ(on_a[1]["Storage"], Url("nas", "z", "share", "w"));
  EXPECT_EQ(json::parse(b.Calls("/files")[0].body).size(), 1u);
  EXPECT_EQ(Call("POST", e.Api("/tasks/stop"), "{", McAuth()).status, 400);
}

TEST(ZoneReports, Relays) {
  TwoCenters w;  // every relay goes to the first row, mc1
  auto& [t1, t2, e] = w;
  e.StartServing();

  json stored = {{"MntPath", "/mnt/arch"},
                 {"Extra", "dropped"},
                 {"StorageFiles", {{{"Id", 3}, {"FileId", "f1"}, {"PackageId", "p1"}, {"ProjectId", "w1"},
                                    {"Path", "w1/100%/a#b?.txt"}, {"Size", 12}, {"UserId", "u1"}, {"Junk", 1}}}}};
  struct Relay {
    const char* path;
    json body;
  } relays[] = {
      {"/storage_file", stored},
      {"/transfer_notify", {{"EvType", "segment_ready"}, {"UserId", "u1"}, {"PackageId", "p1"}, {"FileID", "f1"}}},
      {"/files_reindex_callback",
       {{"results", {{{"file", {{"mnt_path", "/m"}, {"file_path", "/m/a"}, {"is_folder", false}}}, {"exists", false}}}}}},
      {"/notify/archived", {{"user_id", "u1"}, {"file_id", "f1"}, {"instant_removal", true}}},
      {"/retrieve_ready", {{"user_id", "u1"}, {"append_files", json::array()}}},
  };
  for (const auto& r : relays) {
    SCOPED_TRACE(r.path);
    // Without the service key (or with a wrong one): refused, nothing relayed.
    EXPECT_EQ(Call("POST", e.Api(std::string("/nodes") + r.path), r.body.dump()).status, 401);
    EXPECT_EQ(Call("POST", e.Api(std::string("/nodes") + r.path), r.body.dump(), {{"x-tarni-service-key", "nope"}}).status,
              401);
    EXPECT_TRUE(t1.Calls(r.path).empty());
    auto ans = Call("POST", e.Api(std::string("/nodes") + r.path), r.body.dump(), ServiceKey());
    ASSERT_EQ(ans.status, 200) << ans.body;
    auto got = t1.Calls(r.path);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0]["authorized"].get<bool>());
    if (std::string(r.path) == "/retrieve_ready") EXPECT_EQ(ans.Json()["user_id"], "u1");
    else EXPECT_EQ(ans.body, "null");
    EXPECT_EQ(Call("POST", e.Api(std::string("/nodes") + r.path), "{", ServiceKey()).status, 400);
  }
  EXPECT_TRUE(t2.Log().empty());
  // The stored-file record keeps every key the transfer service reads.
  json sent = json::parse(t1.Calls("/storage_file")[0]["body"].get<std::string>());
  EXPECT_FALSE(sent.contains("Extra"));
  EXPECT_EQ(sent["MntPath"], "/mnt/arch");
  json f = sent["StorageFiles"][0];
  for (const char* k : {"Id", "FileId", "PackageId", "ProjectId", "Path", "Size", "UserId", "CreatedAt", "UpdatedAt",
                        "DeletedAt"})
    EXPECT_TRUE(f.contains(k)) << k;
  EXPECT_FALSE(f.contains("Junk"));
  EXPECT_EQ(f["Path"], "w1/100%/a#b?.txt");
  EXPECT_EQ(f["Size"], 12);
  json note = json::parse(t1.Calls("/transfer_notify")[0]["body"].get<std::string>());
  for (const char* k : {"EvType", "UserId", "PackageId", "FileID", "Errno", "Errmsg"}) EXPECT_TRUE(note.contains(k)) << k;
  EXPECT_EQ(note["FileID"], "f1");

  // Answers outside 200-299 are failures, with that status and errno 0.
  struct Bad {
    int status;
    std::string body;
  } bads[] = {{300, "null"}, {401, R"({"errno":101,"errmsg":"unauthorized"})"}, {500, "oops"}};
  for (const auto& b : bads) {
    SCOPED_TRACE(b.status);
    t1.Control({{"modes", {{"/transfer_notify", {b.status, b.body}}}}});
    auto ans = Call("POST", e.Api("/nodes/transfer_notify"), relays[1].body.dump(), ServiceKey());
    EXPECT_EQ(ans.status, b.status);
    EXPECT_EQ(ans.body, R"({"errno":0,"errmsg":""})");
  }
  // A retrieve-ready answer that is no slice record.
  t1.Control({{"modes", {{"/retrieve_ready", {200, R"({"segment_infos":"x"})"}}}}});
  auto ans = Call("POST", e.Api("/nodes/retrieve_ready"), relays[4].body.dump(), ServiceKey());
  EXPECT_EQ(ans.status, 500);
  EXPECT_EQ(ans.body, R"({"errno":120,"errmsg":"internal service access failed"})");
  // The transfer service is gone: 404 with the failure's text.
  t1.Kill();
  ans = Call("POST", e.Api("/nodes/notify/archived"), relays[3].body.dump(), ServiceKey());
  EXPECT_EQ(ans.status, 404);
  EXPECT_EQ(ans.Json()["errno"], 0);
  EXPECT_NE(ans.Json()["errmsg"], "");
}

}  // namespace
}  // namespace tarni::zone::testing
