// The three jobs on an S3 archive (the test s3rver on loopback): archive
// into objects, retrieve single objects and folders back, re-index folder
// entries by their prefix. The AWS command-line client checks what was stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "archive/jobs/tests/job_fixture.h"
#include "archive/store/bundle.h"

namespace tarni::archive::testing {
namespace {

using transfer::msg::ReindexArchivedFilesCallbackReq;
using transfer::msg::ReindexFile;
using transfer::msg::RetrieveReadyInfo;
using transfer::msg::SegmentInfo;
using transfer::msg::SliceReq;
using transfer::msg::TransferNotification;

// Points the job settings at a real S3 endpoint taken from the environment and creates a new
// bucket for the test, so the key listings can be compared exactly.
class S3JobsTest : public JobTest {
 protected:
  void SetUp() override {
    s.s3.enabled = true;
    s.s3.endpoint = tarni::testing::RequireEnv("TARNI_TEST_S3_ENDPOINT");
    s.s3.access_key_id = tarni::testing::RequireEnv("TARNI_TEST_S3_ACCESS_KEY");
    s.s3.secret_access_key = tarni::testing::RequireEnv("TARNI_TEST_S3_SECRET_KEY");
    s.s3.region = tarni::testing::RequireEnv("TARNI_TEST_S3_REGION");
    s.s3.disable_ssl = true;
    std::string b = tarni::testing::UniqueName("jobs");
    // S3 bucket names may not contain underscores or capital letters, so the unique name is
    // rewritten before use.
    std::replace(b.begin(), b.end(), '_', '-');
    std::transform(b.begin(), b.end(), b.begin(), ::tolower);
    s.s3.bucket = b;
    store::S3Client c(Client());
    auto st = c.CreateBucket();
    // The bucket has to exist before a job runs; a fatal failure in SetUp makes gtest skip the
    // test body.
    ASSERT_TRUE(st.ok()) << st.error();
    // Unlike the root in the file-system tests, this one ends in a slash, so paths are added as
    // "ws1/..." without one.
    root = s.archive_path + "/";
    zone.Handle("/nodes/retrieve_ready", [this](const std::string& body) {
      auto r = Decode<RetrieveReadyInfo>(body);
      SliceReq a;
      SegmentInfo si{r.append_files.at(0), {}};
      si.segments.push_back({si.append_file.info.id + "-1", si.append_file.info.profile.size, 0});
      a.segment_infos.push_back(si);
      return std::pair<int, std::string>{200, utils::json::Encode(a)};
    });
  }
  // Uses the same region, keys, bucket and endpoint as the jobs, so the bucket created in SetUp is
  // the one they write to.
  store::S3Config Client() {
    return store::S3Config{s.s3.region, s.s3.access_key_id, s.s3.secret_access_key, s.s3.bucket, s.s3.endpoint,
                           true, true};
  }
  // The keys of the bucket as the AWS client lists them.
  std::set<std::string> AwsKeys() {
    // Settings go in as environment variables for this one command. The empty AWS_PAGER stops the
    // client from opening a pager, and the query reduces the answer to the bare keys.
    std::string cmd = "AWS_ACCESS_KEY_ID=" + s.s3.access_key_id + " AWS_SECRET_ACCESS_KEY=" + s.s3.secret_access_key +
                      " AWS_DEFAULT_REGION=" + s.s3.region + " AWS_EC2_METADATA_DISABLED=true AWS_PAGER= aws " +
                      "--endpoint-url " + s.s3.endpoint + " s3api list-objects-v2 --bucket " + s.s3.bucket +
                      " --query 'Contents[].Key' --output text 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // A command that could not be started counts as -1, so it fails the test just as a non-zero
    // exit status does, instead of passing for an empty bucket.
    EXPECT_EQ(p ? ::pclose(p) : -1, 0) << cmd;
    std::set<std::string> keys;
    size_t at = 0;
    // The text output separates keys by tabs and ends in a newline: "a\tb\n" gives "a" and "b",
    // and the e > at test drops empty pieces between separators.
    while (at < out.size()) {
      size_t e = out.find_first_of("\t\n", at);
      if (e == std::string::npos) e = out.size();
      if (e > at) keys.insert(out.substr(at, e - at));
      at = e + 1;
    }
    return keys;
  }
  std::string root;
};

// The three parts build on each other: the retrieve and re-index steps use the objects that the
// archive step put into the bucket, so their order matters.
TEST_F(S3JobsTest, ArchiveRetrieveAndReindexThroughTheBucket) {
  // Archive: one file, and a bundle of a small tree.
  const std::string a = RandomBytes(6u << 20, 4);  // a multipart upload
  ArchiveData one = Upload("a.bin", a, "/docs/");
  ASSERT_TRUE(ProcessArchiveData(one, s, {}).ok());
  tarni::testing::TempDir src;
  WriteAll(src.path() + "/tree/x.txt", "xx");
  WriteAll(src.path() + "/tree/sub/y.txt", "yyy");
  ArchiveData bundle = Upload("tree.bundle", "", "/");
  // Upload() is used here for the record and the path; the empty file it wrote is removed so that
  // Append() creates the bundle itself.
  ASSERT_EQ(::unlink(bundle.tmp_file.c_str()), 0);
  // The bundle is to be unpacked on its way into the archive, so its members are stored as
  // separate objects and no key for "tree.bundle" appears below.
  bundle.is_unappend = true;
  bundle.task.composition = 4;
  ASSERT_TRUE(store::Append({src.path() + "/tree"}, bundle.tmp_file, shm.path(), "", 0).ok());
  ASSERT_TRUE(ProcessArchiveData(bundle, s, {}).ok());
  // Object keys are derived from the archive path, so the expected names are built with the same
  // prefix.
  const std::string key = ObjectKey(root);
  EXPECT_EQ(AwsKeys(), (std::set<std::string>{key + "ws1/docs/a.bin", key + "ws1/tree/x.txt",
                                              key + "ws1/tree/sub/y.txt"}));
  // One report and one archived notice for each of the two jobs; the bundle counts once although
  // it became two objects.
  EXPECT_EQ(zone.Calls("/nodes/storage_file").size(), 2u);
  EXPECT_EQ(zone.Calls("/nodes/notify/archived").size(), 2u);

  // Retrieve: the object back (composition 0) and a bundle of a folder and
  // an object (composition 4), from the browsed folder ws1.
  RetrieveData r;
  r.cur_dir = "/ws1";
  r.user_id = "u1";
  r.zone_id = "z1";
  r.node_id = "n1";
  r.tmp_path = shm.path() + "/tmp";
  r.mnt_path = mnt;
  r.storage_type = "s3";
  r.storage_name = "st1";
  transfer::msg::AppendFile f0, f4;
  f0.info.id = kFile;
  f0.info.package_id = kPkg;
  f0.info.profile.name = "a.bin";
  f0.paths = {root + "ws1/docs/a.bin"};
  f4.info.id = "64f0a1b2c3d4e5f60718293f";
  f4.info.package_id = kPkg;
  f4.info.profile.name = "pack.bundle";
  f4.info.profile.composition = 4;
  // Paths are given in full, with the archive root, and may mix a folder with an object. Being
  // relative to /ws1, the object appears in the bundle as "/docs/a.bin".
  f4.paths = {root + "ws1/tree", root + "ws1/docs/a.bin"};
  r.append_files = {f0, f4};
  ProcessRetrieveFiles(r, s, {});
  // The s3 storage type reverses the package id in the folder name, as in the retrieve tests.
  std::string rev = kPkg;
  std::reverse(rev.begin(), rev.end());
  EXPECT_TRUE(ReadAll(mnt + "/" + rev + "/" + kFile + "/" + kFile + "-1") == a);
  const std::string packed = mnt + "/" + rev + "/" + f4.info.id + "/" + f4.info.id + "-1";
  // The header can be read straight from the segment file because the single segment holds the
  // complete bundle.
  auto rec = store::ReadBundleHeader(packed);
  ASSERT_TRUE(rec.ok()) << rec.error().ToString();
  std::set<std::string> paths;
  for (const auto& f : *rec) paths.insert(f.path);
  EXPECT_EQ(paths, (std::set<std::string>{"/tree/x.txt", "/tree/sub/y.txt", "/docs/a.bin"}));
  // One notice per file is expected, and a failure notice would not be counted.
  int ready = 0;
  for (const auto& c : zone.Calls("/nodes/transfer_notify"))
    ready += Decode<TransferNotification>(c.body).ev_type == "segment_ready";
  EXPECT_EQ(ready, 2);
  EXPECT_FALSE(store::Exists(r.tmp_path + "/" + kPkg));

  // Re-index: a folder entry without its slash exists by its prefix; a
  // missing folder and a missing object are reported.
  ReindexData j;
  j.files = {ReindexFile{"m", root + "ws1/tree", true}, ReindexFile{"m", root + "ws1/docs/a.bin", false},
             ReindexFile{"m", root + "ws1/nothing", true}, ReindexFile{"m", root + "ws1/docs/gone", false}};
  ASSERT_TRUE(ProcessReindexing(&j, s, {}).ok());
  auto calls = zone.Calls("/nodes/files_reindex_callback");
  ASSERT_EQ(calls.size(), 1u);
  auto res = Decode<ReindexArchivedFilesCallbackReq>(calls[0].body).results;
  // Of the four entries, tree and a.bin exist and are left out; the other two come back in batch
  // order.
  ASSERT_EQ(res.size(), 2u);
  // The folder is reported with the closing slash that was added to look it up by prefix.
  EXPECT_EQ(res[0].file.file_path, root + "ws1/nothing/");
  EXPECT_EQ(res[1].file.file_path, root + "ws1/docs/gone");
  // A missing object is an ordinary result, not an error, so the text stays empty.
  EXPECT_EQ(res[1].error_string, "");
  ExpectServiceKeys();
}

}  // namespace
}  // namespace tarni::archive::testing
