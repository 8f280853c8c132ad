// The archive size of a company against MariaDB and Redis, with zone
// stand-ins that check the zone token and count the questions.
#include <gtest/gtest.h>

#include <atomic>

#include "admin_common/console/archive_size.h"
#include "admin_common/infras/repos/db_repos.h"
#include "admin_common/infras/rpc/rpc.h"
#include "admin_common/tests/fixture.h"
#include "admin_common/tests/loopback.h"
#include "utils/appkit/cache/cache.h"

namespace tarni::admin::console {
namespace {

using admin::testing::Recorder;

// Each test works on a fresh company id and a real ArchiveStorage. Workspace writes the rows that
// tie the company to zones, ZoneServer starts an HTTP answerer and lists it in zones_, and Size
// hands that list to the core through a callback. asked_ and contexts_ then tell whether an answer
// needed the zones or the callback at all.
class ArchiveSizeTest : public admin::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so without this check the
    // repositories would be built on an unprepared fixture.
    if (HasFatalFailure()) return;
    co_ = NewId();
    companies_ = std::make_unique<CompanyRepo>(shared(), shared());
    files_ = std::make_unique<FileRepo>(shared());
    core_ = std::make_unique<ArchiveStorage>(*companies_, *files_, CompanyErrors(), "salt-x");
  }
  void TearDown() override {
    (void)appkit::cache::DoDel(ArchiveStorageKey(co_));
    DbTest::TearDown();
  }
  // A zone answering `reply` (status 200 unless given) to a request that carries its token.
  std::unique_ptr<Recorder> ZoneServer(const std::string& id, std::string reply, int status = 200) {
    // The handler shares this Zone because the host can be filled in only after the recorder
    // exists and has a url.
    auto zone = std::make_shared<Zone>();
    zone->id = id;
    zone->secret_key = "secret-" + id;
    auto rec = std::make_unique<Recorder>([this, zone, reply, status](const std::string& req) {
      // Counted before the token check, so a refused request counts as a question too.
      ++asked_;
      auto token = rpc::ZoneRPC(*zone, "mcode", "salt-x").Token();
      // Key, manager code and salt must agree with those given in SetUp and Size, or each request
      // ends in 401. The trailing line break makes the whole token match, not just a prefix.
      if (!token.ok() || req.find("Authorization: Bearer " + *token + "\r\n") == std::string::npos)
        return Recorder::Reply(401, R"({"errno":101,"errmsg":"bad zone token"})");
      return Recorder::Reply(status, reply);
    });
    zone->host = rec->url();
    // Copied after the host is set; an earlier copy would carry no address.
    zones_.push_back(*zone);
    return rec;
  }
  void Workspace(const std::string& zone_id, int64_t stored_bytes) {
    std::string ws = NewId(), file = NewId();
    Sql("INSERT INTO project (id, name, company_id, zone_id, storage_quota) VALUES (?, 'w', ?, ?, 0)", {ws, co_, zone_id});
    // Both sizes here are 1, so a sum over this table instead of storage_file would give 2 for
    // zone-b below, not 42.
    Sql("INSERT INTO file (id, project_id, name, path, type, size, origin_size, num_segs, seg_avg_size) VALUES "
        "(?, ?, 'f', '/f', 0, 1, 1, 1, 1)",
        {file, ws});
    Sql("INSERT INTO storage_file (file_id, size) VALUES (?, ?)", {file, stored_bytes});
  }
  ArchiveSize Size() {
    return core_->Size(
        co_,
        [this](ZoneContext* ctx) -> std::optional<ConsoleError> {
          ++contexts_;
          ctx->zones = zones_;
          ctx->manager_code = "mcode";
          return std::nullopt;
        },
        CompanyArchiveTexts());
  }
  std::string co_;
  std::unique_ptr<CompanyRepo> companies_;
  std::unique_ptr<FileRepo> files_;
  std::unique_ptr<ArchiveStorage> core_;
  std::vector<Zone> zones_;
  std::atomic<int> asked_{0};
  int contexts_ = 0;
};

TEST_F(ArchiveSizeTest, NoWorkspacesIsZeroAndCached) {
  auto r = Size();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.bytes, 0);
  EXPECT_EQ(contexts_, 0);  // nothing to ask
  EXPECT_EQ(RedisCli("GET " + ArchiveStorageKey(co_)), "0");
  // A missing key answers -2 and a key without expiry -1, so this also proves that a lifetime was
  // set.
  EXPECT_GT(std::stoi(RedisCli("TTL " + ArchiveStorageKey(co_))), 50);
}

TEST_F(ArchiveSizeTest, ZoneSumsAndTheStoredSizesWhenAZoneKeepsNoIndex) {
  auto z1 = ZoneServer("zone-a", "1000");
  auto z2 = ZoneServer("zone-b", "-1");
  // The rows of zone-a hold 15 bytes that must not count, since its own answer of 1000 wins;
  // adding them would give 1057. For zone-b the answer -1 selects the rows, 30 + 12 = 42.
  Workspace("zone-a", 7);
  Workspace("zone-a", 8);
  Workspace("zone-b", 30);
  Workspace("zone-b", 12);
  auto r = Size();
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.bytes, 1000 + 30 + 12);
  EXPECT_EQ(asked_.load(), 2);  // one question per zone
  EXPECT_NE(z1->body().find("workspace_ids"), std::string::npos);
  // Within 60 s the cache answers.
  auto again = Size();
  EXPECT_EQ(again.bytes, 1042);
  EXPECT_EQ(asked_.load(), 2);
}

TEST_F(ArchiveSizeTest, FailuresAreNotCached) {
  struct Case {
    const char* reply;
    int status;
    // False leaves the zone out of the list given to the core, so the lookup fails before a
    // question is sent.
    bool bound;
    int http;
    int64_t code;
    std::string reason;
  } cases[] = {
      {"5", 200, false, 500, kDatabase, "GetCompanyArchiveStorageSize failed to get zone with id zone-c"},
      {R"({"errno":237,"errmsg":"zone busy"})", 409, true, 409, 237, "zone busy"},  // passes through
      {"<html>", 502, true, 500, kInternal, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    co_ = NewId();  // a fresh company per case
    zones_.clear();
    auto z = ZoneServer("zone-c", c.reply, c.status);
    // Cleared only now because ZoneServer itself adds the zone to the list.
    if (!c.bound) zones_.clear();
    Workspace("zone-c", 1);
    auto r = Size();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->http, c.http);
    EXPECT_EQ(r.error->code, c.code);
    if (!c.reason.empty()) {
      EXPECT_EQ(r.error->reason, c.reason);
    }
    EXPECT_EQ(RedisCli("EXISTS " + ArchiveStorageKey(co_)), "0");
  }
}

}  // namespace
}  // namespace tarni::admin::console
