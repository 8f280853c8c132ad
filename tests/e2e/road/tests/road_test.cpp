// One package's road through the real programs: the sender signs in, binds,
// creates a package and uploads it segment by segment over Ubex to the node
// the zone picks; the recipient hears of it, downloads it and the package
// expires and is deleted, down to the node's files. Also: a node killed in
// the middle of an upload, and the refusals of the road.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>

#include "tests/e2e/road/platform.h"

namespace tarni::e2e::testing {
namespace {

namespace fs = std::filesystem;

// How long a step of the road may take to show (an event, a task's end, an
// expiry and its deletion): the programs do it in a few seconds; the bound
// only has to hold on a machine loaded by other work.
constexpr std::chrono::seconds kSettle{120};

// 3.5 MiB of random bytes: four segments of at least 1 MiB.
constexpr uint64_t kFileSize = 3 * kMiB + kMiB / 2;

std::string RandomFile(const std::string& dir, const std::string& name, uint64_t size, unsigned seed) {
  fs::create_directories(dir);
  const std::string path = dir + "/" + name;
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> words(size / 8 + 1);
  for (auto& w : words) w = rng();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
  return path;
}

int64_t Count(utils::db::Database& d, const std::string& sql, const utils::db::Args& args) {
  auto r = d.QueryInt64(sql, args);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message) << ": " << sql;
  return r.ok() ? *r : -1;
}

// The recipient's keep-alive until it carries an event of the package
// holding `marker`.
bool WaitEvent(RoadClient& c, const std::string& package_id, const std::string& marker, Json* seen) {
  return WaitFor(
      [&] {
        auto ev = c.KeepAlive();
        if (!ev.ok()) return false;
        for (const auto& e : *ev) {
          seen->push_back(e);
          const Json& pkg = e.contains("pkg") ? e["pkg"] : e;
          if (pkg.value("package_id", "") == package_id && e.dump().find(marker) != std::string::npos) return true;
        }
        return false;
      },
      kSettle);
}

struct Road {
  UploadResult up;
  std::string sha;
};

// Step 4: the sender's upload, checked in the transfer service's rows.
Road Upload(Platform& p, RoadClient& sender, const std::string& work, int64_t backend, unsigned seed) {
  Road r;
  // A binding lapses after a minute without keep-alives: bind again.
  EXPECT_TRUE(sender.Bind().ok());
  const std::string src = RandomFile(work, "payload-" + std::to_string(backend) + ".bin", kFileSize, seed);
  const std::string segs = work + "/up-" + std::to_string(backend);
  fs::create_directories(segs);
  auto up = UploadFile(sender, {.project_id = p.ids().project_id, .path = src, .receivers = {p.ids().recipient_id},
                                .ubexcp = TARNI_UBEXCP_BIN, .work_dir = segs, .backend = backend});
  EXPECT_TRUE(up.ok()) << (up.ok() ? "" : up.error().ToString());
  if (!up.ok()) return r;
  r.up = *up;
  r.sha = *Sha256File(src);
  EXPECT_EQ(r.up.plan.num_segs, 4);
  EXPECT_EQ(r.up.state["job"].value("state", -1), kFileJobFinished);
  EXPECT_EQ(FinishedSegments(r.up.state).size(), 4u) << r.up.state.dump();
  const std::string& file_id = r.up.plan.file_id;
  EXPECT_GT(Count(p.db(), "SELECT COUNT(*) FROM task WHERE file_id = ?", {file_id}), 0);
  // The node reports the end of its task after the last segment.
  EXPECT_TRUE(WaitFor([&] { return Count(p.db(), "SELECT COUNT(*) FROM task WHERE file_id = ? AND state <> 2", {file_id}) == 0; },
                      kSettle))
      << "a task of the upload did not finish";
  const std::string storage = r.up.state["file"].value("Storage", "");
  EXPECT_NE(storage.find(p.zone_id()), std::string::npos) << "storage URL " << storage;
  return r;
}

// Step 5: the recipient hears of the package, downloads it, the bytes match.
void Download(Platform& p, RoadClient& recipient, const Road& r, const std::string& work, int64_t backend) {
  EXPECT_TRUE(recipient.Bind().ok());
  Json seen = Json::array();
  EXPECT_TRUE(WaitEvent(recipient, r.up.package.value("id", ""), "new", &seen)) << seen.dump();
  const std::string segs = work + "/down-" + std::to_string(backend);
  fs::create_directories(segs);
  const std::string out = work + "/got-" + std::to_string(backend) + ".bin";
  auto down = DownloadFile(recipient, {.file_id = r.up.plan.file_id, .out = out, .ubexcp = TARNI_UBEXCP_BIN,
                                       .work_dir = segs, .backend = backend});
  ASSERT_TRUE(down.ok()) << down.error().ToString();
  EXPECT_EQ(*Sha256File(out), r.sha);
}

// Whether the node's package folder holds nothing (or is gone).
bool PackageFolderEmpty(const Platform& p, const std::string& package_id) {
  std::error_code ec;
  const fs::path dir = fs::path(p.node_store()) / package_id;
  if (!fs::exists(dir, ec)) return true;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) return false;
  return true;
}

// Steps 1-3 and 9 alone: the platform comes up, both users sign in and bind,
// the node is online, and every program ends cleanly on SIGTERM.
TEST(Road, PlatformStartsAndStops) {
  Platform p;
  ASSERT_NO_FATAL_FAILURE(p.Start());
  for (auto [account, password] : {std::pair{"sender", kSenderPassword}, {"recipient", kRecipientPassword}}) {
    RoadClient c = p.Client();
    ASSERT_TRUE(c.SignIn(account, password).ok()) << account;
    EXPECT_TRUE(c.Bind().ok()) << account;
    EXPECT_TRUE(c.KeepAlive().ok()) << account;
  }
  RoadClient wrong = p.Client();
  auto refused = wrong.SignIn("sender", "not-the-password");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 202);
  p.StopAll();
}

// C1 for the file `src` to the recipient, its segments cut into `dir`.
void CreateAndCut(Platform& p, RoadClient& sender, const std::string& src, const std::string& dir,
                  std::optional<SegmentPlan>* plan) {
  auto pkg = sender.CreatePackage(
      OneFilePackage(p.ids().project_id, {p.ids().recipient_id}, "payload.bin", fs::file_size(src)));
  ASSERT_TRUE(pkg.ok()) << pkg.error();
  auto got = PlanOf((*pkg)["files"][0]);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(SplitFile(src, *got, dir).ok());
  *plan = *got;
}

TEST(Road, UploadDownloadAndExpiry) {
  Platform p;
  ASSERT_NO_FATAL_FAILURE(p.Start());
  tarni::testing::TempDir work;
  RoadClient sender = p.SignedIn("sender", kSenderPassword);
  RoadClient recipient = p.SignedIn("recipient", kRecipientPassword);
  ASSERT_FALSE(sender.user_id().empty());
  std::vector<Road> roads;
  for (int64_t backend : {0, 1}) {
    SCOPED_TRACE("ubex backend " + std::to_string(backend));
    roads.push_back(Upload(p, sender, work.path(), backend, 17u + static_cast<unsigned>(backend)));
    ASSERT_FALSE(HasFailure());
    // The node holds the segments it received, under the package's folder.
    EXPECT_FALSE(PackageFolderEmpty(p, roads.back().up.package.value("id", "")));
    ASSERT_NO_FATAL_FAILURE(Download(p, recipient, roads.back(), work.path(), backend));
  }
  // Step 6: expiry after the download; the deletion reaches the node.
  for (const auto& r : roads) {
    const std::string pkg = r.up.package.value("id", "");
    SCOPED_TRACE("package " + pkg);
    EXPECT_TRUE(WaitFor([&] { return Count(p.db(), "SELECT COUNT(*) FROM package WHERE id = ? AND is_deleted = 1", {pkg}) == 1; },
                        kSettle))
        << "the package was not deleted after its expiry";
    EXPECT_TRUE(WaitFor([&] { return PackageFolderEmpty(p, pkg); }, kSettle))
        << "the node still holds files of the package";
    auto node_db = utils::db::Database::Open("sqlite3", p.node_db());
    ASSERT_TRUE(node_db.ok());
    EXPECT_TRUE(WaitFor([&] { return Count(**node_db, "SELECT COUNT(*) FROM deletion WHERE resource_id = ?", {pkg}) == 1; },
                        kSettle))
        << "no deletion row at the node";
  }
  EXPECT_NE(p.node().Log().find("/files"), std::string::npos) << "no DELETE /files at the node";
  p.StopAll();
}

// Step 7: the node dies in the middle of an upload and comes back on the
// same root; the finished segment stays finished and is not sent again.
TEST(Road, NodeKilledMidUpload) {
  Platform p;
  ASSERT_NO_FATAL_FAILURE(p.Start());
  tarni::testing::TempDir work;
  RoadClient sender = p.SignedIn("sender", kSenderPassword);
  const std::string src = RandomFile(work.path(), "payload.bin", kFileSize, 99);
  std::optional<SegmentPlan> plan;
  ASSERT_NO_FATAL_FAILURE(CreateAndCut(p, sender, src, work.path(), &plan));
  ASSERT_EQ(plan->num_segs, 4);
  const auto ids = plan->Ids();
  // Only the first segment moves before the node dies.
  auto first = SendSegments(sender, *plan, work.path(), TARNI_UBEXCP_BIN, 0, std::vector<std::string>{ids[0]});
  ASSERT_TRUE(first.ok()) << first.error();
  Json state;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto s = sender.FileState(plan->file_id);
        if (!s.ok()) return false;
        state = *s;
        return FinishedSegments(state).size() == 1;
      },
      kSettle))
      << state.dump();
  ASSERT_EQ(FinishedSegments(state), std::vector<std::string>{ids[0]});
  kill(p.node().pid(), SIGKILL);
  EXPECT_EQ(p.node().WaitExit(std::chrono::seconds(30)), 128 + SIGKILL);
  ASSERT_NO_FATAL_FAILURE(p.RestartNode());
  ASSERT_NO_FATAL_FAILURE(p.WaitNodeOnline());
  auto after = sender.FileState(plan->file_id);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(FinishedSegments(*after), std::vector<std::string>{ids[0]}) << after->dump();
  // The rest: what C8 does not show finished.
  auto rest = SendSegments(sender, *plan, work.path(), TARNI_UBEXCP_BIN, 0);
  ASSERT_TRUE(rest.ok()) << rest.error();
  ASSERT_EQ(rest->size(), 1u);
  std::set<std::string> granted;
  for (const auto& s : (*rest)[0]["segments"]) granted.insert(s.get<std::string>());
  EXPECT_EQ(granted, (std::set<std::string>{ids[1], ids[2], ids[3]}));
  auto done = WaitFileFinished(sender, plan->file_id, kSettle);
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_TRUE(CloseUpload(sender, plan->file_id).ok());
  RoadClient recipient = p.SignedIn("recipient", kRecipientPassword);
  const std::string out = work.path() + "/got.bin";
  fs::create_directories(work.path() + "/down");
  auto down = DownloadFile(recipient, {.file_id = plan->file_id, .out = out, .ubexcp = TARNI_UBEXCP_BIN,
                                       .work_dir = work.path() + "/down"});
  ASSERT_TRUE(down.ok()) << down.error();
  EXPECT_EQ(*Sha256File(out), *Sha256File(src));
  p.StopAll();
}

// Step 8: a Ubex connection without its authorisation digest is refused at
// the node; another user's transfer request for the sender's file is not
// found.
TEST(Road, RefusalsOnTheRoad) {
  Platform p;
  ASSERT_NO_FATAL_FAILURE(p.Start());
  tarni::testing::TempDir work;
  RoadClient sender = p.SignedIn("sender", kSenderPassword);
  RoadClient recipient = p.SignedIn("recipient", kRecipientPassword);
  const std::string src = RandomFile(work.path(), "payload.bin", 2 * kMiB, 5);
  std::optional<SegmentPlan> plan;
  ASSERT_NO_FATAL_FAILURE(CreateAndCut(p, sender, src, work.path(), &plan));

  Json upload{{"op", "upload"}, {"segments", plan->Ids()}, {"ubex_backend", 0}};
  // Another user asks to upload into the sender's file.
  auto foreign = recipient.Transfer("POST", "/files/" + plan->file_id + "/transfer", &upload);
  ASSERT_TRUE(foreign.ok()) << foreign.error();
  EXPECT_EQ(foreign->status, 404) << foreign->body;
  EXPECT_EQ(foreign->Errno(), 108) << foreign->body;

  auto grant = sender.RequestTransfer(plan->file_id, upload);
  ASSERT_TRUE(grant.ok()) << grant.error();
  const std::string seg = (*grant)["segments"][0].get<std::string>();
  auto bare = RunUbexcp({.bin = TARNI_UBEXCP_BIN, .op = "put", .host = (*grant)["host"].get<std::string>(),
                         .port = (*grant)["port"].get<int64_t>(), .segment = seg, .dir = work.path(), .auth = false,
                         .limit = std::chrono::seconds(60)});
  EXPECT_FALSE(bare.ok()) << "ubexcp without -a was let in: " << *bare;
  // With its digest the same segment goes through.
  auto authed = RunUbexcp({.bin = TARNI_UBEXCP_BIN, .op = "put", .host = (*grant)["host"].get<std::string>(),
                           .port = (*grant)["port"].get<int64_t>(), .segment = seg, .dir = work.path()});
  EXPECT_TRUE(authed.ok()) << authed.error();
  p.StopAll();
}

}  // namespace
}  // namespace tarni::e2e::testing
