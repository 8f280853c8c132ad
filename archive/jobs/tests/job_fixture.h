#pragma once
// The setting of a job test: a recording zone, settings pointing at it, and
// temporary folders for the node's storage, its temporary files and the
// archive (the node's temporary files on tmpfs when there is one, so moves
// into the archive cross file systems).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "archive/jobs/jobs.h"
#include "archive/jobs/tests/zone_standin.h"
#include "archive/store/fsutil.h"
#include "archive/store/tests/test_files.h"

namespace tarni::archive::testing {

using store::testfiles::RandomBytes;
using store::testfiles::ReadAll;
using store::testfiles::WriteAll;

// A folder on tmpfs (/dev/shm) when there is one, else in the temp folder.
class ShmDir {
 public:
  ShmDir() {
    std::string tmpl = (::access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::string("/tmp")) +
                       "/tarni_jobs_XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~ShmDir() { (void)store::RemoveAll(path_); }  // test clean-up: nothing to report
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline constexpr const char* kPkg = "64f0a1b2c3d4e5f60718293a";
inline constexpr const char* kFile = "64f0a1b2c3d4e5f60718293b";

class JobTest : public ::testing::Test {
 protected:
  JobTest() {
    s.zone_url = zone.url;
    s.service_key = kJobServiceKey;
    s.archive_path = disk.path() + "/tarni_archive";
    s.notice_wait = std::chrono::milliseconds(10);
    mnt = disk.path() + "/mnt";
    EXPECT_TRUE(store::MkdirAll(mnt).ok());
    // The node's folders: its temporary files and its storage.
    s.node_roots = {shm.path(), mnt};
  }
  // Every call carried the service key.
  void ExpectServiceKeys() {
    for (const char* r : {"/nodes/storage_file", "/nodes/notify/archived", "/nodes/transfer_notify",
                          "/nodes/retrieve_ready", "/nodes/files_reindex_callback"})
      for (const auto& c : zone.Calls(r)) EXPECT_EQ(c.service_key, kJobServiceKey) << r;
  }
  // The archive record of a file `name` uploaded with `bytes` into the
  // node's temporary folder, to be stored under ws1 + `path`.
  ArchiveData Upload(const std::string& name, const std::string& bytes, const std::string& path) {
    ArchiveData j;
    j.tmp_folder = shm.path() + "/upload";
    j.tmp_file = j.tmp_folder + "/" + name + ".part";
    WriteAll(j.tmp_file, bytes);
    j.mnt_path = mnt;
    j.archive_save_folder = "ws1";
    j.task.package_id = kPkg;
    j.task.file_id = kFile;
    j.task.project_id = "p1";
    j.task.user_id = "u1";
    j.task.path = path;
    j.task.filename = name;
    j.task.size = bytes.size();
    return j;
  }
  template <class T>
  static T Decode(const std::string& body) {
    T v;
    auto d = utils::json::Decode(body, v);
    EXPECT_TRUE(d.ok()) << body;
    return v;
  }

  ZoneStandIn zone;
  tarni::testing::TempDir disk;
  ShmDir shm;
  std::string mnt;
  JobSettings s;
};

}  // namespace tarni::archive::testing
