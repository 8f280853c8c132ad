#pragma once
// The consumer's task store: one SQLite file per task in the database
// directory, holding one row, so that a job survives a restart until it is
// done. Unreadable files go into the folder "bin" beside them; a hard link
// "<name>.db.lock" is the lock between processes that share the directory.
//
// Task names: "<model type>_<local date>T<time>.<9 digits>_<md5 of the task>".
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/app/records.h"

namespace tarni::archive {

// The file layer.
class Sqlite {
 public:
  // Creates the directory and its "bin" (with parents) when missing.
  static Result<std::shared_ptr<Sqlite>> NewSqlite(const std::string& dir);

  const std::string& dir() const { return base_; }
  const std::string& bin() const { return bin_; }
  // Names (without ".db") of the regular files ending in ".db", sorted.
  Result<std::vector<std::string>> ListDatabases() const;
  Result<struct stat> GetDbFileStat(const std::string& name) const;
  Result<bool> CheckDatabaseExists(const std::string& name) const;
  Status LockDbFile(const std::string& name) const;    // kDuplicate when held
  Status UnlockDbFile(const std::string& name) const;
  Status DeleteSqliteDb(const std::string& name) const;
  Status MoveDbFileToBin(const std::string& name) const;
  std::string DbFilePath(const std::string& name) const;

 private:
  Sqlite(std::string base, std::string bin) : base_(std::move(base)), bin_(std::move(bin)) {}
  std::string base_, bin_;
};

// Only the last path element of a name counts, without a trailing ".db".
std::string EnsureDbName(const std::string& name);

// A task file that could not be read.
struct TaskError {
  Error err;
  std::string model_type, db_name;
  std::string Text() const { return "Error in getting record from SQLite DB " + db_name + ", err: " + err.message; }
};

class WorkerTaskRepo {
 public:
  virtual ~WorkerTaskRepo() = default;
  virtual Status DeleteTask(WorkerTask& t) = 0;
  virtual Status DiscardDbfile(const std::string& name) = 0;
  // Reads every task file of this type in name order, handing each task or
  // error to the callbacks before reading the next file. A listing failure
  // is the one error (with an empty name).
  virtual void GetAllTasks(const std::function<void(std::unique_ptr<WorkerTask>)>& on_task,
                           const std::function<void(const TaskError&)>& on_error) = 0;
  virtual ModelType GetDataModelType() const = 0;
  virtual Status GlobalLockTask(WorkerTask& t) = 0;
  virtual Status GlobalUnlockTask(WorkerTask& t) = 0;
  virtual Status MarkTaskAsToBeRecovered(WorkerTask& t) = 0;
  virtual Result<struct stat> ReadDbFileInfo(const std::string& name) = 0;
  virtual Status SaveTask(WorkerTask& t) = 0;
  // Reads one task file (also for tests and tools).
  virtual Result<std::unique_ptr<WorkerTask>> ReadTask(const std::string& name) = 0;
  virtual const std::string& GetSqliteDir() const = 0;
};

std::unique_ptr<WorkerTaskRepo> NewArchiveDataRepo(std::shared_ptr<Sqlite> s);
std::unique_ptr<WorkerTaskRepo> NewRetrieveDataRepo(std::shared_ptr<Sqlite> s);
std::unique_ptr<WorkerTaskRepo> NewReindexDataRepo(std::shared_ptr<Sqlite> s);

}  // namespace tarni::archive
