// The retrieve job on a file-system archive against a recording zone that
// answers the segment layout: made files, reports, segment files, chunks,
// encryption, notices, and refused records.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "archive/jobs/tests/job_fixture.h"
#include "archive/store/bundle.h"
#include "wire/transfer/segment_id.h"
#include "utils/testing/program.h"
#include "ubex/encryption.h"
#include <memory>

namespace tarni::archive::testing {
namespace {

using transfer::msg::AppendFile;
using transfer::msg::FileSegment;
using transfer::msg::RetrieveReadyInfo;
using transfer::msg::SegmentInfo;
using transfer::msg::SliceReq;
using transfer::msg::TransferNotification;

// These have the 24 hex digits that IsRecordId asks for and differ from kPkg and kFile in the last
// digit, so several packages and files can share one storage folder in a test.
constexpr const char* kPkg2 = "64f0a1b2c3d4e5f60718293c";
constexpr const char* kFile2 = "64f0a1b2c3d4e5f60718293d";
constexpr const char* kFile3 = "64f0a1b2c3d4e5f60718293e";

// Builds a small archive on disk, answers the job's request for a segment layout, and gives the
// tests helpers to build a record, read back the segment files and check what is left over. Tests
// change the members below or the settings before they run the job; the handler reads them when
// the request arrives.
class RetrieveJobTest : public JobTest {
 protected:
  RetrieveJobTest() {
    root = s.archive_path;
    // The sizes matter to the segment arithmetic: 10000 bytes do not divide by three, so the last
    // segment differs from the others.
    a_txt = RandomBytes(10000, 1);
    b_bin = RandomBytes(3000, 2);
    WriteAll(root + "/ws1/docs/a.txt", a_txt);
    WriteAll(root + "/ws1/docs/sub/b.bin", b_bin);
    tmp_path = shm.path() + "/tmp";  // no trailing slash
    // The zone answers the file's segments: `segments` parts of equal size
    // (the last takes the rest), ids "<file id>-1" ...
    zone.Handle("/nodes/retrieve_ready", [this](const std::string& body) {
      // The layout is requested for one file at a time; a request naming none or several gets a
      // 400.
      auto r = Decode<RetrieveReadyInfo>(body);
      SliceReq a;
      if (r.append_files.size() != 1) return std::pair<int, std::string>{400, "{}"};
      SegmentInfo si;
      si.append_file = r.append_files[0];
      // File() leaves the size unset, so this number has to come from the job, which must measure
      // the file before it asks for the layout.
      const uint64_t size = si.append_file.info.profile.size;
      if (size > 0 || empty_answer) {
        // With 10000 bytes and three segments, each is 3333; the first two take 3333 and the last
        // takes 10000 - 6666 = 3334, so the lengths add up to the file size.
        uint64_t each = size / segments, done = 0;
        for (int i = 0; size > 0 && i < segments; ++i) {
          uint64_t n = i + 1 == segments ? size - done : each;
          // Here i starts at 0, while Segments() reads names from "-1" on; the id made for i = 0
          // has to be the one ending in "-1".
          si.segments.push_back({transfer::msg::MakeSegmentId(si.append_file.info.id, i, 1), n, 0});
          done += n;
        }
      }
      if (!no_info) a.segment_infos.push_back(si);
      return std::pair<int, std::string>{200, utils::json::Encode(a)};
    });
  }

  // Makes a record the job accepts: tmp_path lies below the shm folder and mnt is itself one of
  // s.node_roots. Tests of refused records start from this and spoil one field.
  RetrieveData Job(std::vector<AppendFile> files, const std::string& cur_dir = "/ws1/docs") {
    RetrieveData j;
    j.append_files = std::move(files);
    j.cur_dir = cur_dir;
    j.user_id = "u1";
    j.zone_id = "z1";
    j.node_id = "n1";
    j.tmp_path = tmp_path;
    j.mnt_path = mnt;
    j.storage_type = "fs";
    j.storage_name = "st1";
    return j;
  }
  // Size and encryption type keep their defaults; the job fills in the size, and a test that wants
  // enciphered segments sets the type on the returned value.
  static AppendFile File(const char* id, const char* name, int composition, std::vector<std::string> paths,
                         const char* pkg = kPkg) {
    AppendFile f;
    f.info.id = id;
    f.info.package_id = pkg;
    f.info.profile.name = name;
    f.info.profile.composition = composition;
    f.paths = std::move(paths);
    return f;
  }
  // The segment files of a file, joined in order (deciphered when asked).
  std::string Segments(const std::string& dir, const std::string& id, int n, bool decipher = false) {
    // Joining by number rather than by directory listing means that a missing, swapped or misnamed
    // segment shows up as different content.
    std::string out;
    for (int i = 1; i <= n; ++i) {
      std::string seg_id = id + "-" + std::to_string(i);
      std::string part = ReadAll(dir + "/" + seg_id);
      if (decipher) {
        uint8_t key[UBEX_KEY_LEN] = {0}, iv[UBEX_IV_LEN] = {0};
        // The key is derived from the segment id, so each segment needs its own key and cipher.
        // The 5 must match the encryption_type that the test put into the record.
        EXPECT_EQ(ubex_generate_encrypt_key(5, seg_id.c_str(), key, iv), 0);
        std::unique_ptr<ubex::PayloadCipher> c(ubex::PayloadCipher::Create(5, key, true));
        std::string back(part.size(), '\0');
        // The cipher keeps the length, so the output buffer is as large as the input. The whole
        // segment goes through in one call, although the job enciphers it in chunks.
        EXPECT_EQ(c->Apply(part.data(), static_cast<int>(part.size()), back.data()), static_cast<int>(part.size()));
        part = back;
      }
      out += part;
    }
    return out;
  }
  // Lists the notices in the order they were recorded, including those the zone answered with an
  // error. It reads the fixture's own zone; tests that start another ZoneStandIn must query that
  // one.
  std::vector<TransferNotification> Notices() {
    std::vector<TransferNotification> out;
    for (const auto& c : zone.Calls("/nodes/transfer_notify")) out.push_back(Decode<TransferNotification>(c.body));
    return out;
  }
  // Nothing of the job is left in the node's temporary folder, and nothing
  // was written beside it.
  void ExpectTmpClean() {
    // Other names in the shm folder are allowed, such as the "big_archive" of the large segment
    // test; a name that starts with "tmp" and goes on is the failure.
    auto names = store::ListNames(shm.path(), true);
    ASSERT_TRUE(names.ok());
    // A segment file joined to tmp_path without "/" would lie beside it as "tmp<id>".
    for (const auto& n : *names) EXPECT_TRUE(n == "tmp" || n.rfind("tmp", 0) != 0) << "beside tmp_path: " << n;
    // The job may remove tmp_path itself or leave it empty; both count as clean.
    if (store::Exists(tmp_path)) {
      auto inside = store::ListNames(tmp_path, true);
      ASSERT_TRUE(inside.ok());
      EXPECT_TRUE(inside->empty()) << (*inside)[0];
    }
  }

  // root has no closing slash here, so the tests add "/ws1/..." to it.
  std::string root, a_txt, b_bin, tmp_path;
  int segments = 3;
  bool no_info = false, empty_answer = false;
};

TEST_F(RetrieveJobTest, CopyOfOneFileCutIntoSegments) {
  RetrieveData j = Job({File(kFile, "a.txt", 0, {root + "/ws1/docs/a.txt"})});
  ProcessRetrieveFiles(j, s, {});

  EXPECT_EQ(Segments(mnt + "/" + kPkg + "/" + kFile, kFile, 3), a_txt);
  auto rr = zone.Calls("/nodes/retrieve_ready");
  ASSERT_EQ(rr.size(), 1u);
  auto info = Decode<RetrieveReadyInfo>(rr[0].body).append_files.at(0).info;
  // The path is relative to the browsed folder. The file lies directly in /ws1/docs, which is also
  // cur_dir, so nothing but "." remains.
  EXPECT_EQ(info.profile.path, "/./");
  EXPECT_EQ(info.profile.size, a_txt.size());
  // The storage address ends in the same package and file folders that the segments were just read
  // from.
  EXPECT_EQ(info.storage, std::string("fs://z1/n1/st1/") + kPkg + "/" + kFile);
  auto n = Notices();
  // Three segments were written but one notice is expected: the zone is told when the file has its
  // first segment ready, not once per segment.
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].ev_type, "segment_ready");
  EXPECT_EQ(n[0].file_id, kFile);
  EXPECT_EQ(n[0].package_id, kPkg);
  ExpectTmpClean();
  ExpectServiceKeys();
  EXPECT_EQ(ReadAll(root + "/ws1/docs/a.txt"), a_txt);  // copied, not moved
}

// An S3 archive that cannot be reached: the user's request ends with
// "failed_retrieve" like any other failure of the job, tried again when the
// zone does not take the notice at first.
TEST_F(RetrieveJobTest, S3ThatCannotBeReachedSendsFailedRetrieve) {
  s.s3.enabled = true;
  s.s3.endpoint = "http://127.0.0.1:" + std::to_string(tarni::testing::FreePort());  // nothing listens
  s.s3.bucket = "archive";
  s.s3.region = "us-east-1";
  s.s3.access_key_id = s.s3.secret_access_key = "k";
  s.s3.disable_ssl = true;
  // One refusal leads to two recorded posts: n[0] is the refused one and n[1] its repeat.
  zone.FailNext("/nodes/transfer_notify", 1);
  RetrieveData j = Job({File(kFile, "a.txt", 0, {"ws1/docs/a.txt"})});
  ProcessRetrieveFiles(j, s, {});
  auto n = Notices();
  ASSERT_EQ(n.size(), 2u) << "the refused notice is posted again";
  EXPECT_EQ(n[1].ev_type, "failed_retrieve");
  EXPECT_EQ(n[1].package_id, kPkg);
  EXPECT_EQ(n[1].user_id, "u1");
  // The failure concerns the whole request, so the notice names the package and leaves the file id
  // empty.
  EXPECT_EQ(n[1].file_id, "");
  EXPECT_TRUE(zone.Calls("/nodes/retrieve_ready").empty());
}

// Composition 4 packs several paths into one bundle. Names inside it are relative to cur_dir
// "/ws1", so <root>/ws1/docs/a.txt becomes "/docs/a.txt" and the top-level file becomes
// "/top.txt".
TEST_F(RetrieveJobTest, BundleOfFolderAndFileRelativeToBrowsedFolder) {
  WriteAll(root + "/ws1/top.txt", "top");
  RetrieveData j = Job({File(kFile, "pack.bundle", 4, {root + "/ws1/docs", root + "/ws1/top.txt"})}, "/ws1");
  ProcessRetrieveFiles(j, s, {});

  tarni::testing::TempDir out;
  // The joined segments must form a bundle that unpacks, which proves the cuts lost no bytes.
  WriteAll(out.path() + "/x.bundle", Segments(mnt + "/" + kPkg + "/" + kFile, kFile, 3));
  auto files = store::Unappend(out.path() + "/x.bundle", out.path(), out.path() + "/x", 0);
  ASSERT_TRUE(files.ok()) << files.error().ToString();
  std::set<std::string> paths;
  for (const auto& f : *files) paths.insert(f.path);
  EXPECT_EQ(paths, (std::set<std::string>{"/docs/a.txt", "/docs/sub/b.bin", "/top.txt"}));
  EXPECT_EQ(ReadAll(out.path() + "/x/docs/sub/b.bin"), b_bin);
  EXPECT_EQ(Notices().size(), 1u);
  ExpectTmpClean();
}

// A segment of 120,000,000 bytes: chunks of 50,000,000, 50,000,000 and
// 20,000,000 bytes, each enciphered on its own with the type-5 cipher.
TEST_F(RetrieveJobTest, LargeSegmentInDecimalChunksEnciphered) {
  const std::string big = RandomBytes(120000000, 9);
  // This archive on tmpfs too: only the segment file takes disk space.
  s.archive_path = root = shm.path() + "/big_archive";
  WriteAll(root + "/ws1/docs/big.bin", big);
  // One segment takes all 120,000,000 bytes, so the chunk offsets below run through the whole
  // file.
  segments = 1;
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> chunks;
  // The lock guards the vector in case chunks are reported from another thread. Reading it
  // afterwards needs no lock, as the job has returned by then.
  s.on_chunk = [&](const std::string& id, uint64_t off, uint64_t n) {
    std::lock_guard lk(mu);
    EXPECT_EQ(id, std::string(kFile) + "-1");
    chunks.push_back({off, n});
  };
  AppendFile f = File(kFile, "big.bin", 0, {root + "/ws1/docs/big.bin"});
  f.info.profile.encryption_type = 5;
  RetrieveData j = Job({f});
  ProcessRetrieveFiles(j, s, {});
  // The comparison covers order as well as content: chunks must be reported by rising offset, with
  // no gap or overlap.
  EXPECT_EQ(chunks, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 50000000}, {50000000, 50000000},
                                                                 {100000000, 20000000}}));
  const std::string seg = ReadAll(mnt + "/" + kPkg + "/" + kFile + "/" + kFile + "-1");
  // Equal sizes show that enciphering adds no padding or header; the layout's segment length would
  // otherwise not match the file on disk.
  ASSERT_EQ(seg.size(), big.size());
  EXPECT_NE(seg.substr(0, 64), big.substr(0, 64));
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 120 MB.
  EXPECT_TRUE(Segments(mnt + "/" + kPkg + "/" + kFile, kFile, 1, true) == big);
  ExpectTmpClean();
}

TEST_F(RetrieveJobTest, SegmentReadyOnceAndAttemptRepeatedWhenEveryNoticeFailed) {
  // First notice fails, the second segment's succeeds: one attempt, one notice.
  zone.FailNext("/nodes/transfer_notify", 1);
  RetrieveData j = Job({File(kFile, "a.txt", 0, {root + "/ws1/docs/a.txt"})});
  ProcessRetrieveFiles(j, s, {});
  // The first segment's notice is refused and the second's accepted, and the third segment sends
  // none, which makes two posts.
  EXPECT_EQ(zone.Calls("/nodes/transfer_notify").size(), 2u);
  EXPECT_EQ(Segments(mnt + "/" + kPkg + "/" + kFile, kFile, 3), a_txt);

  // Every notice of the first attempt fails: the attempt is repeated from
  // the first segment, and the notice still goes out once.
  ZoneStandIn z;
  // This layout has two segments, 4000 + 6000 = 10000 bytes, the size of a.txt.
  z.Handle("/nodes/retrieve_ready", [&](const std::string& b) {
    auto r = Decode<RetrieveReadyInfo>(b);
    SliceReq a;
    SegmentInfo si{r.append_files[0], {{std::string(kFile2) + "-1", 4000, 0}, {std::string(kFile2) + "-2", 6000, 0}}};
    a.segment_infos.push_back(si);
    return std::pair<int, std::string>{200, utils::json::Encode(a)};
  });
  // Two refusals use up one notice for each of the two segments, so the first attempt ends with
  // none delivered.
  z.FailNext("/nodes/transfer_notify", 2);
  s.zone_url = z.url;
  // A new package and file id keep these segments apart from those the first half of the test
  // wrote under the same mnt.
  RetrieveData k = Job({File(kFile2, "a.txt", 0, {root + "/ws1/docs/a.txt"}, kPkg2)});
  ProcessRetrieveFiles(k, s, {});
  auto calls = z.Calls("/nodes/transfer_notify");
  // Two refused posts from the first attempt and one accepted from the second; after that one, the
  // remaining segment sends nothing.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) EXPECT_EQ(Decode<TransferNotification>(c.body).ev_type, "segment_ready");
  EXPECT_EQ(Segments(mnt + "/" + kPkg2 + "/" + kFile2, kFile2, 2), a_txt);
}

TEST_F(RetrieveJobTest, EmptyFileIsReadyAtOnce) {
  WriteAll(root + "/ws1/docs/empty", "");
  empty_answer = true;
  RetrieveData j = Job({File(kFile, "empty", 0, {root + "/ws1/docs/empty"})});
  ProcessRetrieveFiles(j, s, {});
  auto n = Notices();
  // A size of 0 gives a layout without segments, so there is no first segment to trigger the
  // notice; it must still go out, and once.
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].ev_type, "segment_ready");
}

// Only the storage type of the record changes; the source is still read from the file-system
// archive. The package id is written backwards, so the folder for kPkg is
// "a39281706f5e4d3c2b1a0f46", while the file id stays as it is.
TEST_F(RetrieveJobTest, S3StorageReversesThePackageFolder) {
  RetrieveData j = Job({File(kFile, "a.txt", 0, {root + "/ws1/docs/a.txt"})});
  j.storage_type = "s3";
  ProcessRetrieveFiles(j, s, {});
  std::string rev = kPkg;
  std::reverse(rev.begin(), rev.end());
  EXPECT_EQ(Segments(mnt + "/" + rev + "/" + kFile, kFile, 3), a_txt);
  auto info = Decode<RetrieveReadyInfo>(zone.Calls("/nodes/retrieve_ready").at(0).body).append_files.at(0).info;
  // The address told to the zone must carry the reversed folder too, or it would not match where
  // the segments lie.
  EXPECT_EQ(info.storage, "s3://z1/n1/st1/" + rev + "/" + kFile);
}

TEST_F(RetrieveJobTest, SecondOfThreeFailsKeepsFirstAndStops) {
  // The third file exists and would succeed, so its absence from the results shows that the job
  // stopped at the second.
  RetrieveData j = Job({File(kFile, "a.txt", 0, {root + "/ws1/docs/a.txt"}),
                        File(kFile2, "gone.txt", 0, {root + "/ws1/docs/gone.txt"}, kPkg2),
                        File(kFile3, "b.bin", 0, {root + "/ws1/docs/sub/b.bin"}, kPkg2)});
  ProcessRetrieveFiles(j, s, {});
  EXPECT_EQ(Segments(mnt + "/" + kPkg + "/" + kFile, kFile, 3), a_txt);
  // The missing source is noticed before a layout is requested for it, hence one request, that of
  // the first file.
  EXPECT_EQ(zone.Calls("/nodes/retrieve_ready").size(), 1u);
  auto n = Notices();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[1].ev_type, "failed_retrieve");
  // The failing file belongs to kPkg2, yet the notice carries the package of the first file in the
  // record.
  EXPECT_EQ(n[1].package_id, kPkg);
  EXPECT_EQ(n[1].file_id, "");
  EXPECT_FALSE(store::Exists(mnt + "/" + kPkg2));
  ExpectTmpClean();
}

TEST_F(RetrieveJobTest, HostileOrBadRecordsFailWithTheirNotice) {
  WriteAll(disk.path() + "/secret", "secret");
  // The link sits inside the archive and points at the folder holding "secret", so that file is
  // reachable through a path that looks like an archive path.
  ASSERT_EQ(::symlink(disk.path().c_str(), (root + "/ws1/link").c_str()), 0);
  // Each case spoils one field of a record that is otherwise good, so a failure can be put down to
  // that field.
  struct Case {
    const char* name;
    std::function<void(RetrieveData&)> spoil;
  } cases[] = {
      {"path outside", [&](RetrieveData& j) { j.append_files[0].paths = {disk.path() + "/secret"}; }},
      {"path climbing", [&](RetrieveData& j) { j.append_files[0].paths = {root + "/../secret"}; }},
      {"path through link", [&](RetrieveData& j) { j.append_files[0].paths = {root + "/ws1/link/secret"}; }},
      {"cur_dir climbing", [](RetrieveData& j) { j.cur_dir = "/../.."; }},
      {"name", [](RetrieveData& j) { j.append_files[0].info.profile.name = "../../x"; }},
      {"file id", [](RetrieveData& j) { j.append_files[0].info.id = "../x"; }},
      {"package id", [](RetrieveData& j) { j.append_files[0].info.package_id = "../../../../tmp"; }},
      {"no paths", [](RetrieveData& j) { j.append_files[0].paths.clear(); }},
      {"composition", [](RetrieveData& j) { j.append_files[0].info.profile.composition = 2; }},
  };
  // A fresh zone per case starts the call record at zero, so "exactly one notice" is counted for
  // this case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneStandIn z;
    s.zone_url = z.url;
    RetrieveData j = Job({File(kFile, "a.txt", 0, {root + "/ws1/docs/a.txt"})});
    c.spoil(j);
    ProcessRetrieveFiles(j, s, {});
    auto calls = z.Calls("/nodes/transfer_notify");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Decode<TransferNotification>(calls[0].body).ev_type, "failed_retrieve");
    // mnt is shared by the cases and must still be empty after each, so no package folder may be
    // created before the record is checked.
    auto names = store::ListNames(mnt, true);
    ASSERT_TRUE(names.ok());
    EXPECT_TRUE(names->empty());
  }
  EXPECT_FALSE(store::Exists(disk.path() + "/x"));
  EXPECT_EQ(ReadAll(disk.path() + "/secret"), "secret");

  // Segment ids of another file, a missing segment layout, and a storage
  // path leading out of the node's storage.
  for (int k = 0; k < 3; ++k) {
    ZoneStandIn z;
    s.zone_url = z.url;
    // The record is good in these rounds and the zone's answer is spoilt: k = 0 gives a bad
    // segment id with the right length, k = 1 a 200 answer with no layout, k = 2 a good segment id
    // with a climbing path.
    z.Handle("/nodes/retrieve_ready", [&](const std::string& b) {
      SliceReq a;
      auto af = Decode<RetrieveReadyInfo>(b).append_files[0];
      if (k == 0) a.segment_infos.push_back({af, {{"../../evil", 10000, 0}}});
      if (k == 2) {
        af.info.storage_mode = 1;
        af.info.profile.path = "/../../../../x/";
        a.segment_infos.push_back({af, {{std::string(kFile) + "-1", 10000, 0}}});
      }
      return std::pair<int, std::string>{200, utils::json::Encode(a)};
    });
    RetrieveData j = Job({File(kFile, "a.txt", 0, {root + "/ws1/docs/a.txt"})});
    ProcessRetrieveFiles(j, s, {});
    auto calls = z.Calls("/nodes/transfer_notify");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Decode<TransferNotification>(calls[0].body).ev_type, "failed_retrieve");
  }
  // Counted from a package folder below tmp_path, "../../evil" would land here.
  EXPECT_FALSE(store::Exists(shm.path() + "/evil"));
  ExpectTmpClean();
}

}  // namespace
}  // namespace tarni::archive::testing

namespace tarni::archive::testing {
namespace {

// Temporary and storage folders outside the node folders of the
// configuration: the job fails with its notice before anything is written
// or removed there.
TEST_F(RetrieveJobTest, RecordsOutsideTheConfiguredRootsWriteNothing) {
  // This folder is beside mnt on the same disk, so it is writable but under neither of the
  // s.node_roots.
  const std::string elsewhere = disk.path() + "/elsewhere";
  // The folder bears the package id, the name the job uses for its own folders, so a job that
  // cleaned up by that name would delete the file.
  WriteAll(elsewhere + "/" + kPkg + "/keep", "keep");
  // The climbing path begins with the shm folder as text and leaves it through "..", so comparing
  // leading characters would not catch it; the relative path has no root at all.
  struct Case {
    const char* name;
    std::function<void(RetrieveData&)> spoil;
  } cases[] = {
      {"tmp path elsewhere", [&](RetrieveData& j) { j.tmp_path = elsewhere; }},
      {"tmp path climbing out", [&](RetrieveData& j) { j.tmp_path = shm.path() + "/../elsewhere"; }},
      {"mnt path elsewhere", [&](RetrieveData& j) { j.mnt_path = elsewhere; }},
      {"relative mnt path", [&](RetrieveData& j) { j.mnt_path = "mnt"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneStandIn z;
    s.zone_url = z.url;
    RetrieveData j = Job({File(kFile, "a.txt", 0, {root + "/ws1/docs/a.txt"})});
    c.spoil(j);
    ProcessRetrieveFiles(j, s, {});
    // No layout is requested, so the folders are checked before the job does any work on the file.
    EXPECT_TRUE(z.Calls("/nodes/retrieve_ready").empty());
    auto calls = z.Calls("/nodes/transfer_notify");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Decode<TransferNotification>(calls[0].body).ev_type, "failed_retrieve");
    EXPECT_EQ(ReadAll(elsewhere + "/" + kPkg + "/keep"), "keep") << "the folder it named is left alone";
    // The listing shows that nothing was added next to the package folder either.
    EXPECT_EQ(*store::ListNames(elsewhere, true), std::vector<std::string>{kPkg});
  }
}

}  // namespace
}  // namespace tarni::archive::testing
