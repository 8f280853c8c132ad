// The S3 client and adapter against the real S3 test server (scripts/services.sh
// start s3), cross-checked with the AWS command-line client.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "archive/store/adapter.h"
#include "archive/store/fsutil.h"
#include "archive/store/tests/test_files.h"
#include "utils/testing/log_lines.h"
#include "utils/testing/test_env.h"

namespace tarni::archive::store {
namespace {

using testfiles::ReadAll;
using testfiles::WriteAll;
using testfiles::RandomBytes;




std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class S3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.s3.endpoint = testing::RequireEnv("TARNI_TEST_S3_ENDPOINT");
    cfg_.s3.access_key_id = testing::RequireEnv("TARNI_TEST_S3_ACCESS_KEY");
    cfg_.s3.secret_access_key = testing::RequireEnv("TARNI_TEST_S3_SECRET_KEY");
    cfg_.s3.region = testing::RequireEnv("TARNI_TEST_S3_REGION");
    cfg_.s3.force_path_style = true;
    cfg_.s3.disable_ssl = true;
    std::string b = testing::UniqueName("arch");
    std::replace(b.begin(), b.end(), '_', '-');
    std::transform(b.begin(), b.end(), b.begin(), ::tolower);
    cfg_.s3.bucket = b;
    cfg_.delete_poll_interval = std::chrono::milliseconds(50);
    S3Client c(cfg_.s3);
    auto s = c.CreateBucket();
    ASSERT_TRUE(s.ok()) << s.error();
  }

  // The AWS command-line client against the same server; its standard output.
  std::string Aws(const std::string& args, int* rc = nullptr) {
    std::string bin = ::access("/usr/bin/aws", X_OK) == 0 ? "/usr/bin/aws" : "aws";
    std::string cmd = "AWS_ACCESS_KEY_ID=" + cfg_.s3.access_key_id + " AWS_SECRET_ACCESS_KEY=" +
                      cfg_.s3.secret_access_key + " AWS_DEFAULT_REGION=" + cfg_.s3.region +
                      " AWS_EC2_METADATA_DISABLED=true AWS_PAGER= " + bin + " --endpoint-url " + cfg_.s3.endpoint +
                      " " + args + " 2>" + tmp_.path() + "/aws.err";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[65536];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int st = p ? ::pclose(p) : -1;
    if (rc) *rc = st;
    else EXPECT_EQ(st, 0) << cmd << "\n" << ReadAll(tmp_.path() + "/aws.err");
    return out;
  }

  std::string Path(const std::string& rel) const { return tmp_.path() + "/" + rel; }

  S3AdapterConfig cfg_;
  testing::TempDir tmp_;
};

TEST_F(S3Test, MultipartUploadAndRangedDownloadCrossChecked) {
  S3Adapter a(cfg_);
  ASSERT_TRUE(a.Connect().ok());
  // 23 MiB + 7: five parts of 5 MiB in flight and a short last one.
  const std::string data = RandomBytes(23 * 1024 * 1024 + 7, 1);
  WriteAll(Path("up/big.bin"), data);
  S3UploadReport rep;
  auto s = a.client().UploadFile("ws1/docs/big file+1.bin", Path("up/big.bin"), cfg_.transfer, &rep);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_FALSE(rep.upload_id.empty());
  EXPECT_EQ(rep.parts, 5);
  EXPECT_FALSE(rep.aborted);

  // The other client sees the same object.
  Aws("s3 cp " + Quote("s3://" + cfg_.s3.bucket + "/ws1/docs/big file+1.bin") + " " + Path("aws.bin"));
  EXPECT_TRUE(ReadAll(Path("aws.bin")) == data) << "awscli read different bytes";

  // Ranged download in 5 MiB ranges, five at a time.
  ASSERT_TRUE(a.CopyFile("ws1/docs/big file+1.bin", Path("down/sub/big.bin"), false).ok());
  EXPECT_TRUE(ReadAll(Path("down/sub/big.bin")) == data);
  // Small ranges over an object written by the other client, with a rate limit.
  const std::string other = RandomBytes(3 * 1000 * 1000 + 3, 2);
  WriteAll(Path("aws-up.bin"), other);
  Aws("s3 cp " + Path("aws-up.bin") + " s3://" + cfg_.s3.bucket + "/from-aws.bin");
  S3AdapterConfig small = cfg_;
  small.transfer.part_size = 256 * 1024;
  small.transfer.concurrency = 3;
  small.download_max_bytes_per_sec = 64.0 * 1024 * 1024;
  S3Adapter b(small);
  ASSERT_TRUE(b.CopyFile("from-aws.bin", Path("down/other.bin"), false).ok());
  EXPECT_TRUE(ReadAll(Path("down/other.bin")) == other);

  // At most max_parts parts: the part size grows to fit.
  S3TransferOptions few;
  few.part_size = 5 * 1024 * 1024;
  few.max_parts = 3;
  ASSERT_TRUE(a.client().UploadFile("few.bin", Path("up/big.bin"), few, &rep).ok());
  EXPECT_EQ(rep.parts, 3);
  auto back = a.client().GetObject("few.bin");
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(*back == data);

  // An empty object, and a key with a leading slash (the test server files
  // it under the same name as the key without it, so only the round trip shows).
  WriteAll(Path("empty"), "");
  ASSERT_TRUE(a.CopyFile(Path("empty"), "/lead/empty", true).ok());
  auto e = a.FileExists("/lead/empty");
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_TRUE(*e);
  WriteAll(Path("down/empty"), "old content");
  ASSERT_TRUE(a.CopyFile("/lead/empty", Path("down/empty"), false).ok());
  EXPECT_EQ(ReadAll(Path("down/empty")), "");
}

TEST_F(S3Test, FailedPartAbortsAndTriesAgain) {
  const std::string data = RandomBytes(12 * 1024 * 1024, 3);
  WriteAll(Path("f.bin"), data);
  // Part 2 fails on every try: the upload is aborted three times and fails.
  std::atomic<int> tries{0};
  S3AdapterConfig cfg = cfg_;
  cfg.transfer.before_part = [&](int part) -> utils::Status {
    if (part == 1) tries++;
    if (part == 2) return utils::Error::Make(utils::ErrorKind::kConnectionLost, "forced part failure");
    return utils::Status::Ok();
  };
  S3Adapter a(cfg);
  auto s = a.MoveFile(Path("f.bin"), "ws/f.bin", true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "forced part failure");
  EXPECT_EQ(tries.load(), 3);
  EXPECT_TRUE(Exists(Path("f.bin"))) << "a failed move keeps the source";
  auto e = a.FileExists("ws/f.bin");
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(*e);
  int rc = 0;
  Aws("s3api head-object --bucket " + cfg_.s3.bucket + " --key ws/f.bin", &rc);
  EXPECT_NE(rc, 0) << "no object after an aborted upload";

  S3UploadReport rep;
  cfg.transfer.before_part = [](int part) -> utils::Status {
    return part == 3 ? utils::Status(utils::Error::Make(utils::ErrorKind::kIo, "x")) : utils::Status::Ok();
  };
  S3Client c(cfg.s3);
  ASSERT_FALSE(c.UploadFile("ws/f.bin", Path("f.bin"), cfg.transfer, &rep).ok());
  EXPECT_TRUE(rep.aborted);
  EXPECT_FALSE(rep.upload_id.empty());

  // Two failed tries and a good third one: the move succeeds and removes the
  // source, with two error lines. The test server checks no signature, so a
  // secret of our own shows that it is never logged.
  auto lines = testing::CaptureLogLines(utils::log::kDebug);
  cfg.s3.secret_access_key = "never-logged-" + testing::UniqueName("secret");
  tries = 0;
  cfg.transfer.before_part = [&](int part) -> utils::Status {
    if (part == 1 && ++tries <= 2) return utils::Error::Make(utils::ErrorKind::kIo, "forced");
    return utils::Status::Ok();
  };
  S3Adapter ok(cfg);
  s = ok.MoveFile(Path("f.bin"), "ws/f.bin", true);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(tries.load(), 3);
  EXPECT_TRUE(lines->Holds("Error Uploading file " + Path("f.bin") + ", in try No. 1 of 3."));
  EXPECT_TRUE(lines->Holds("Error Uploading file " + Path("f.bin") + ", in try No. 2 of 3."));
  EXPECT_FALSE(lines->Holds("Error Uploading file " + Path("f.bin") + ", in try No. 3 of 3."));
  EXPECT_FALSE(Exists(Path("f.bin")));
  EXPECT_EQ(Aws("s3api head-object --bucket " + cfg_.s3.bucket + " --key ws/f.bin --query ContentLength --output text"),
            std::to_string(data.size()) + "\n");

  // From the archive: downloaded, then the object deleted and waited for.
  ASSERT_TRUE(ok.MoveFile("ws/f.bin", Path("back/f.bin"), false).ok());
  EXPECT_TRUE(ReadAll(Path("back/f.bin")) == data);
  e = ok.FileExists("ws/f.bin");
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(*e);
  // A failed download keeps the object.
  EXPECT_FALSE(ok.MoveFile("ws/none.bin", Path("back/none.bin"), false).ok());
  EXPECT_TRUE(lines->Holds("[S3Upload] - timing upload for file"));
  EXPECT_FALSE(lines->Holds(cfg.s3.secret_access_key));
}

TEST_F(S3Test, ListingFollowsEveryPage) {
  S3Client c(cfg_.s3);
  for (int i = 0; i < 23; ++i) {
    char key[64];
    std::snprintf(key, sizeof(key), "root/ws/docs/f%02d.txt", i);
    ASSERT_TRUE(c.PutObject(key, std::string(i, 'x')).ok());
  }
  ASSERT_TRUE(c.PutObject("root/ws/docs/sub/a.txt", "a").ok());
  ASSERT_TRUE(c.PutObject("root/ws/docs/sub2/b.txt", "b").ok());
  ASSERT_TRUE(c.PutObject("root/ws/other.txt", "o").ok());

  auto all = c.ListAll("root/ws/docs/", "", 10);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->objects.size(), 25u);
  auto first = c.ListPage("root/ws/docs/", "", "", 10);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->truncated);
  EXPECT_EQ(first->objects.size(), 10u);
  // The other client counts the same.
  EXPECT_EQ(Aws("s3api list-objects-v2 --bucket " + cfg_.s3.bucket +
                " --prefix root/ws/docs/ --query 'length(Contents)' --output text"),
            "25\n");

  S3Adapter a(cfg_);
  auto list = a.ListFiles("/root", "ws/docs", "name", "asc", 0, 100);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list->total_num, 25);  // 23 objects and 2 folders
  auto folder = std::find_if(list->files.begin(), list->files.end(), [](const FSObject& o) { return o.is_folder; });
  ASSERT_NE(folder, list->files.end());
  EXPECT_EQ(folder->name, "sub");
  EXPECT_EQ(folder->path, "/ws/docs/sub/");
  EXPECT_EQ(folder->size, 0u);
  EXPECT_TRUE(folder->date.IsZero());
  auto f03 = std::find_if(list->files.begin(), list->files.end(), [](const FSObject& o) { return o.name == "f03.txt"; });
  ASSERT_NE(f03, list->files.end());
  EXPECT_EQ(f03->path, "/ws/docs/f03.txt");
  EXPECT_EQ(f03->size, 3u);
  EXPECT_FALSE(f03->date.IsZero());
  // Found order: folders first, then objects.
  auto found = a.ListFiles("/root", "ws/docs", "", "", 0, 3);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->files.size(), 3u);
  EXPECT_TRUE(found->files[0].is_folder && found->files[1].is_folder);
  EXPECT_EQ(found->files[2].name, "f00.txt");
  EXPECT_FALSE(a.ListFiles("/root", "../x", "", "", 0, 3).ok());
  // A root that the paths do not begin with stays in them.
  auto plain = a.ListFiles("root", "ws/docs", "name", "", 0, 1);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->files[0].path, "/root/ws/docs/f00.txt");

  // Folders are tested by listing their prefix.
  auto e = a.FileExists("root/ws/docs/sub/");
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(*e);
  e = a.FileExists("root/ws/docs/nothing/");
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(*e);
  e = a.FileExists("root/ws/docs/sub");
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(*e) << "without the slash it names an object";
  ASSERT_TRUE(a.DeleteFile("root/ws/other.txt").ok());
  e = a.FileExists("root/ws/other.txt");
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(*e);
}

TEST_F(S3Test, ServerErrorsAreKinds) {
  S3AdapterConfig bad = cfg_;
  bad.s3.access_key_id = "UNKNOWNKEY";
  S3Adapter a(bad);
  auto s = a.Connect();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, utils::ErrorKind::kPermission);
  EXPECT_EQ(s.error().message.find(bad.s3.secret_access_key == "" ? "\x01" : bad.s3.secret_access_key + ":"),
            std::string::npos);
  S3AdapterConfig nobucket = cfg_;
  nobucket.s3.bucket = cfg_.s3.bucket + "-missing";
  S3Adapter b(nobucket);
  s = b.Connect();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, utils::ErrorKind::kNotFound);
  S3AdapterConfig down = cfg_;
  down.s3.endpoint = "http://127.0.0.1:1";
  S3Adapter d(down);
  s = d.Connect();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, utils::ErrorKind::kConnect);
}

}  // namespace
}  // namespace tarni::archive::store
