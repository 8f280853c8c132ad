/*
 * Runs the file-backed task store on real files in a temporary folder and checks both what the
 * repositories return and what lies on disk. Each test starts from an empty store shared by one
 * archive and one retrieve repository. The first save gives a task its name and file, and reading,
 * locking, marking and deleting then find the file through that name. Some results are also
 * checked from outside, by file existence and by SQL run on the file, so a mistake made alike in
 * writing and reading still shows.
 */
#include "archive/app/task_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "archive/tests/support/sqlite_cli.h"
#include "utils/testing/test_env.h"

namespace tarni::archive {
namespace {
namespace fs = std::filesystem;
using testing::Sqlite3;

struct ArchiveTaskStore : ::testing::Test {
  ::tarni::testing::TempDir tmp;
  // Built from tmp, so tmp has to stay declared above it: members are initialised in declaration
  // order.
  std::string dir = tmp.path() + "/tasks/db";
  std::shared_ptr<Sqlite> sqlite;
  std::unique_ptr<WorkerTaskRepo> archive, retrieve;
  void SetUp() override {
    auto s = Sqlite::NewSqlite(dir);
    ASSERT_TRUE(s.ok()) << s.error().message;
    sqlite = *s;
    archive = NewArchiveDataRepo(sqlite);
    retrieve = NewRetrieveDataRepo(sqlite);
  }
  std::unique_ptr<ArchiveDataWorkerTask> NewArchive(const std::string& file_id) {
    auto a = std::make_shared<ArchiveData>();
    a->task.file_id = file_id;
    // Larger than 32 bits can hold (4,294,967,295), so a size cut short on its way to the column
    // or back changes the value.
    a->task.size = 12345678901ull;
    a->is_unappend = true;
    auto t = std::make_unique<ArchiveDataWorkerTask>(a);
    t->GetEditableMeta().status = kTaskNew;
    return t;
  }
  // Merges both callbacks into one list in the order they arrive. An error that belongs to no
  // single file has an empty db_name and shows as a bare "error:".
  std::vector<std::string> Names(WorkerTaskRepo& r) {
    std::vector<std::string> out;
    r.GetAllTasks([&](std::unique_ptr<WorkerTask> t) { out.push_back(t->GetEditableMeta().db_name); },
                  [&](const TaskError& e) { out.push_back("error:" + e.db_name); });
    return out;
  }
};

TEST_F(ArchiveTaskStore, FirstSaveMakesTheFileAndLaterSavesUpdateItsOneRow) {
  auto t = NewArchive("f1");
  ASSERT_TRUE(archive->SaveTask(*t).ok());
  WorkerTaskMeta& m = t->GetEditableMeta();
  EXPECT_EQ(m.id, 1);
  EXPECT_EQ(m.db_name.rfind("archive_", 0), 0u);
  // The length comes to 8 + 29 + 1 + 32 = 70. Index 18 is ten characters past the eight of the
  // prefix, where the 'T' must stand.
  EXPECT_EQ(m.db_name.size(), std::string("archive_").size() + 29 + 1 + 32) << m.db_name;
  EXPECT_EQ(m.db_name[18], 'T');
  // Changing the status makes the second save visible: the row must then hold status 2, while
  // count and id stay 1 because the save updated instead of inserting.
  m.status = kTaskProcessing;
  ASSERT_TRUE(archive->SaveTask(*t).ok());
  EXPECT_EQ(m.id, 1);
  std::string file = "'" + dir + "/" + m.db_name + ".db'";
  // The file is plain SQLite: one row, the record's fields as columns.
  EXPECT_EQ(Sqlite3(file, "SELECT count(*), id, status, file_id, size, is_unappend, to_recover, locked_at IS NULL "
                          "FROM archive_data_worker_tasks"),
            "1|1|2|f1|12345678901|1|0|1");
  EXPECT_EQ(Sqlite3(file, "SELECT type FROM pragma_table_info('archive_data_worker_tasks') WHERE name IN "
                          "('updated_at','to_recover','retried_times','tmp_file') ORDER BY name"),
            "INTEGER\nTEXT\nNUMERIC\nDATETIME");
  auto back = archive->ReadTask(m.db_name + ".db");
  ASSERT_TRUE(back.ok()) << back.error().message;
  ArchiveData got;
  ASSERT_TRUE((*back)->ReadData(&got).ok());
  EXPECT_EQ(got, t->record());
  // m refers to the task's own meta, so this compares the time the last save left in memory with
  // the one read from the file.
  EXPECT_EQ((*back)->GetEditableMeta().updated_at, m.updated_at);
}

TEST_F(ArchiveTaskStore, NamesAddressTheSameFileAndListingSkipsLocksBinAndFolders) {
  auto t = NewArchive("f1");
  ASSERT_TRUE(archive->SaveTask(*t).ok());
  std::string name = t->GetEditableMeta().db_name;
  for (std::string alias : {name, name + ".db", "/elsewhere/" + name + ".db"}) {
    EXPECT_TRUE(archive->ReadTask(alias).ok()) << alias;
  }
  // The lock puts a file ending in ".db.lock" beside the task. With the folder and the bin entry
  // below, it gives the listing three things to pass over although their names start like a
  // task's.
  ASSERT_TRUE(archive->GlobalLockTask(*t).ok());
  fs::create_directories(dir + "/archive_folder.db");
  std::ofstream(dir + "/bin/archive_old.db") << "x";
  EXPECT_EQ(Names(*archive), std::vector<std::string>{name});
  // Both repositories work in the same folder, so the retrieve one must tell by the name that this
  // file is not its own.
  EXPECT_TRUE(Names(*retrieve).empty());
}

TEST_F(ArchiveTaskStore, ListingAMissingDirectoryGivesOneError) {
  fs::remove_all(dir);
  std::vector<std::string> got = Names(*archive);
  EXPECT_EQ(got, std::vector<std::string>{"error:"});
}

TEST_F(ArchiveTaskStore, UnreadableFilesAreErrorsAndTheOthersAreStillRead) {
  std::ofstream(dir + "/archive_garbage.db") << "this is no database";
  auto t = NewArchive("f1");
  ASSERT_TRUE(archive->SaveTask(*t).ok());
  // Reading never makes a file: a task the worker removed since the
  // listing is not found, and stays gone.
  auto missing = archive->ReadTask("archive_missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, utils::ErrorKind::kNotFound) << missing.error().message;
  EXPECT_FALSE(fs::exists(dir + "/archive_missing.db"));
  // An empty file (one made by an interrupted first save) is an error.
  std::ofstream(dir + "/archive_empty.db");
  std::vector<std::string> got = Names(*archive);
  // The good task comes first because its name goes on with a digit after "archive_", which sorts
  // before the letters of "empty" and "garbage".
  ASSERT_EQ(got.size(), 3u);  // in name order
  EXPECT_EQ(got[0], t->GetEditableMeta().db_name);
  EXPECT_EQ(got[1], "error:archive_empty");
  EXPECT_EQ(got[2], "error:archive_garbage");
  ASSERT_TRUE(archive->DiscardDbfile("archive_garbage.db").ok());
  EXPECT_TRUE(fs::exists(dir + "/bin/archive_garbage.db"));
}

TEST_F(ArchiveTaskStore, GlobalLockIsExclusiveAndUnlockAfterDeleteWritesNothing) {
  auto t = NewArchive("f1");
  ASSERT_TRUE(archive->SaveTask(*t).ok());
  ASSERT_TRUE(archive->GlobalLockTask(*t).ok());
  std::string name = t->GetEditableMeta().db_name;
  EXPECT_TRUE(fs::exists(dir + "/" + name + ".db.lock"));
  // Read after the lock was taken, so its locked_at comes from the file and shows that locking
  // also wrote the row.
  auto copy = archive->ReadTask(name);
  ASSERT_TRUE(copy.ok());
  auto locked_at = (*copy)->GetEditableMeta().locked_at;
  ASSERT_TRUE(locked_at.has_value());
  Status again = archive->GlobalLockTask(**copy);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrorKind::kDuplicate));
  EXPECT_EQ((*copy)->GetEditableMeta().locked_at, locked_at);

  ASSERT_TRUE(archive->MarkTaskAsToBeRecovered(*t).ok());
  EXPECT_EQ(Sqlite3("'" + dir + "/" + name + ".db'", "SELECT to_recover FROM archive_data_worker_tasks"), "1");
  // Deleting comes before unlocking on purpose. An unlock that saved the task as usual would bring
  // the removed file back, which the last two checks would catch.
  ASSERT_TRUE(archive->DeleteTask(*t).ok());
  EXPECT_EQ(t->GetEditableMeta().status, kTaskDeleted);
  ASSERT_TRUE(archive->GlobalUnlockTask(*t).ok());
  EXPECT_FALSE(fs::exists(dir + "/" + name + ".db"));
  EXPECT_FALSE(fs::exists(dir + "/" + name + ".db.lock"));
}

TEST_F(ArchiveTaskStore, TwoProcessesRacingForOneLockGetItOnce) {
  auto t = NewArchive("race");
  ASSERT_TRUE(archive->SaveTask(*t).ok());
  const int kProcs = 6;
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens its own store, since SQLite connections must not be carried across a
      // fork.
      auto s = Sqlite::NewSqlite(dir);
      if (!s.ok()) _exit(3);
      auto repo = NewArchiveDataRepo(*s);
      auto mine = repo->ReadTask(t->GetEditableMeta().db_name);
      if (!mine.ok()) _exit(4);
      Status st = repo->GlobalLockTask(**mine);
      // Exit codes: 0 got the lock, 1 found it taken, 2 failed otherwise, 3 and 4 could not open
      // or read. _exit skips destructors, so no child removes the temporary folder the others
      // still use.
      _exit(st.ok() ? 0 : st.error().Is(ErrorKind::kDuplicate) ? 1 : 2);
    }
    kids.push_back(pid);
  }
  int won = 0, lost = 0;
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 0) ++won;
    if (WEXITSTATUS(st) == 1) ++lost;
  }
  EXPECT_EQ(won, 1);
  // One winner and five losers account for all six children, so a child that ended with code 2, 3
  // or 4 fails the test here.
  EXPECT_EQ(lost, kProcs - 1);
}

TEST_F(ArchiveTaskStore, RetrieveRecordsAreOneJsonColumn) {
  auto r = std::make_shared<RetrieveData>();
  r->cur_dir = "/a";
  r->append_files.resize(2);
  RetrieveDataWorkerTask t(r);
  ASSERT_TRUE(retrieve->SaveTask(t).ok());
  std::string file = "'" + dir + "/" + t.GetEditableMeta().db_name + ".db'";
  std::string col = Sqlite3(file, "SELECT retrieve_data_db_wrapper FROM retrieve_data_worker_tasks");
  EXPECT_EQ(col.rfind("{\"append_file\":[{", 0), 0u) << col;
  auto back = retrieve->ReadTask(t.GetEditableMeta().db_name);
  ASSERT_TRUE(back.ok());
  RetrieveData got;
  ASSERT_TRUE((*back)->ReadData(&got).ok());
  EXPECT_EQ(got.cur_dir, "/a");
  EXPECT_EQ(got.append_files.size(), 2u);
  // A record column that does not decode makes the file unreadable.
  Sqlite3(file, "UPDATE retrieve_data_worker_tasks SET retrieve_data_db_wrapper='{\\\"cur_dir\\\":5}'");
  // The column is still valid JSON, but cur_dir is now a number where the record holds a string,
  // so it is the decoding that has to refuse it.
  auto bad = retrieve->ReadTask(t.GetEditableMeta().db_name);
  EXPECT_FALSE(bad.ok());
  // An archive task cannot be saved by the retrieve repository.
  auto a = NewArchive("x");
  EXPECT_FALSE(retrieve->SaveTask(*a).ok());
}

}  // namespace
}  // namespace tarni::archive
