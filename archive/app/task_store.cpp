/*
 * Keeps each waiting or running job in a small SQLite file of its own and brings it back as a
 * worker task. A save goes through one path: pick a name if the task has none, take that name's
 * mutex, open the file, write the single row in a transaction, and close. Reading runs the same
 * way back, and record fields pass through small visitors that the record's own field list drives.
 * Threads are kept apart by one mutex per name, processes by a hard link beside the file. A task
 * must have been saved once before it can be locked globally, because the link needs an existing
 * file.
 */
#include "archive/app/task_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <type_traits>

#include "utils/utils/db/db.h"
#include "utils/utils/log/log.h"

namespace tarni::archive {
namespace db = utils::db;
namespace json = utils::json;
namespace fs = std::filesystem;

namespace {

// Callers branch on the kind: EEXIST from link() becomes kDuplicate, which means the lock is held,
// and ENOENT becomes kNotFound, which lets a listing pass over files that have vanished.
Error SysError(const std::string& what, int err) {
  ErrorKind k = err == ENOENT ? ErrorKind::kNotFound : err == EEXIST ? ErrorKind::kDuplicate : ErrorKind::kIo;
  return Error::Make(k, what + ": " + std::strerror(err), err);
}

// Each byte gives two digits, high half first, so 0x3a becomes "3a" and the 16 bytes of an MD5
// become 32 characters.
std::string Md5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// "2022-04-01T09:30:15.123456789" in local time.
std::string NameTime(TimeStamp t) {
  // Splits the stamp into whole seconds and the rest: 1500000000 ns gives 1 s and 500000000 ns,
  // printed as ".500000000". The fixed widths make names of one type sort by their local time.
  time_t secs = static_cast<time_t>(t.unix_nanos / 1'000'000'000);
  long nanos = static_cast<long>(t.unix_nanos % 1'000'000'000);
  struct tm tmv {};
  localtime_r(&secs, &tmv);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09ld", tmv.tm_year + 1900, tmv.tm_mon + 1,
                tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, nanos);
  return buf;
}

// ---------------------------------------------------------------- record columns

// Archive records are stored as columns of their own, one per JSON key,
// listed by the record's own field list.
template <class F>
const char* SqlType() {
  // The flag test must come first, since bool also counts as an integral type and would otherwise
  // become INTEGER.
  if constexpr (std::is_same_v<F, bool>) {
    return "NUMERIC";
  } else if constexpr (std::is_integral_v<F>) {
    return "INTEGER";
  } else {
    static_assert(std::is_same_v<F, std::string>, "archive record fields are texts, numbers and flags");
    return "TEXT";
  }
}

// Visitor for Describe that turns each field into a column. It uses the key and the type of a
// field but not its value, and an embedded record adds its columns to the same table.
struct ColumnLister {
  db::Table* t;
  template <class F>
  void operator()(const char* key, const F&, unsigned = 0) {
    t->Col(key, SqlType<F>());
  }
  template <class R>
  void Embed(const R& r) {
    R::Describe(r, *this);
  }
};

// Visitor that appends field values to the argument list. The SQL pairs arguments with columns by
// position, so it has to walk the same field list in the same order as ColumnLister.
struct ValueWriter {
  db::Args* a;
  template <class F>
  void operator()(const char*, const F& v, unsigned = 0) {
    if constexpr (std::is_same_v<F, bool>) {
      a->emplace_back(v ? 1 : 0);
    } else if constexpr (std::is_integral_v<F> && std::is_unsigned_v<F>) {
      // Unsigned values keep an unsigned type here, so that one above the signed 64-bit maximum
      // does not turn negative on its way into the arguments.
      a->emplace_back(static_cast<unsigned long long>(v));
    } else if constexpr (std::is_integral_v<F>) {
      a->emplace_back(static_cast<long long>(v));
    } else {
      a->emplace_back(v);
    }
  }
  template <class R>
  void Embed(const R& r) {
    R::Describe(r, *this);
  }
};

// Visitor that fills a record from a row. It finds columns by key, so unlike writing, reading does
// not depend on the column order. The row must outlive the visitor, which holds a bare pointer.
struct RowReader {
  const db::Row* row;
  template <class F>
  void operator()(const char* key, F& v, unsigned = 0) {
    const db::Value& c = row->at(key);
    if constexpr (std::is_same_v<F, bool>) {
      v = db::Row::ToInt64(c) != 0;
    } else if constexpr (std::is_integral_v<F> && std::is_unsigned_v<F>) {
      v = static_cast<F>(db::Row::ToUInt64(c));
    } else if constexpr (std::is_integral_v<F>) {
      v = static_cast<F>(db::Row::ToInt64(c));
    } else {
      v = db::Row::ToText(c);
    }
  }
  template <class R>
  void Embed(R& r) {
    R::Describe(r, *this);
  }
};

// Maps a record type to its table and to the code for its columns. The general form has no body,
// so a repository for a record type without a specialisation does not compile.
template <class R>
struct Columns;

template <>
struct Columns<ArchiveData> {
  static constexpr const char* kTable = "archive_data_worker_tasks";
  static void Add(db::Table& t) {
    // The empty record is there just to be walked for its keys and types.
    ArchiveData probe;
    ColumnLister l{&t};
    ArchiveData::Describe(static_cast<const ArchiveData&>(probe), l);
  }
  static void Write(const ArchiveData& r, db::Args& a) {
    ValueWriter w{&a};
    ArchiveData::Describe(r, w);
  }
  static Status Read(const db::Row& row, ArchiveData& r) {
    RowReader rd{&row};
    ArchiveData::Describe(r, rd);
    return {};
  }
};

// Retrieve and re-index records are one JSON text column each.
template <class R>
struct JsonColumn {
  static void Add(db::Table& t, const char* col) { t.Col(col, "TEXT"); }
  static void Write(const R& r, db::Args& a) { a.emplace_back(json::Encode(r)); }
  // A NULL leaves `r` as it was, so the caller must pass a fresh record to get an empty one. A
  // value that is neither NULL nor text is refused before the JSON decoder sees it.
  static Status Read(const db::Row& row, const char* col, R& r) {
    const db::Value& v = row.at(col);
    if (v.is_null()) return {};  // no record stored: an empty one
    if (v.type() != db::Value::Type::kText) {
      return Error::Invalid("Failed to unmarshal JSONB value:" + db::Row::ToText(v));
    }
    return json::Decode(v.text(), r);
  }
};

template <>
struct Columns<RetrieveData> {
  static constexpr const char* kTable = "retrieve_data_worker_tasks";
  static constexpr const char* kCol = "retrieve_data_db_wrapper";
  static void Add(db::Table& t) { JsonColumn<RetrieveData>::Add(t, kCol); }
  static void Write(const RetrieveData& r, db::Args& a) { JsonColumn<RetrieveData>::Write(r, a); }
  static Status Read(const db::Row& row, RetrieveData& r) { return JsonColumn<RetrieveData>::Read(row, kCol, r); }
};

template <>
struct Columns<ReindexData> {
  static constexpr const char* kTable = "reindex_data_worker_tasks";
  static constexpr const char* kCol = "reindex_data_db_wrapper";
  static void Add(db::Table& t) { JsonColumn<ReindexData>::Add(t, kCol); }
  static void Write(const ReindexData& r, db::Args& a) { JsonColumn<ReindexData>::Write(r, a); }
  static Status Read(const db::Row& row, ReindexData& r) { return JsonColumn<ReindexData>::Read(row, kCol, r); }
};

// The id and the six meta columns come first and the record's columns follow from index 7.
// RowValues and the INSERT in Save both rely on this order.
template <class R>
db::Table MakeTable() {
  db::Table t(Columns<R>::kTable);
  t.Col("id", "INTEGER", db::kPrimaryKey | db::kAutoIncrement)
      .Col("db_name", "TEXT")
      .Col("status", "INTEGER")
      .Col("err_message", "TEXT")
      .Col("updated_at", "DATETIME")
      .Col("locked_at", "DATETIME")
      .Col("to_recover", "NUMERIC");
  Columns<R>::Add(t);
  return t;
}

db::Value StampValue(const std::optional<TimeStamp>& t) {
  if (!t) return db::Value();
  return db::Value(FormatStamp(*t));
}

// NULL and text that ParseStamp cannot read both come back as no stamp, so a bad time does not
// make the whole task unreadable.
std::optional<TimeStamp> StampFrom(const db::Value& v) {
  if (v.is_null()) return std::nullopt;
  return ParseStamp(db::Row::ToText(v));
}

// Values of every column but the id, in table order.
template <class R>
db::Args RowValues(const WorkerTaskMeta& m, const R& r) {
  // These six values must stay in step with the columns after the id in MakeTable; the record's
  // values are appended behind them.
  db::Args a{db::Value(m.db_name),        db::Value(m.status),    db::Value(m.err_message),
             StampValue(m.updated_at),    StampValue(m.locked_at), db::Value(m.to_recover ? 1 : 0)};
  Columns<R>::Write(r, a);
  return a;
}

// ---------------------------------------------------------------- repository

enum class SaveMode { kSave, kLock, kUnlock, kMark };

// The store for one record type. The public calls differ mainly in which meta field they change;
// the writing itself is done in Save. Mutexes are held by one name at a time, so calls cannot
// block each other through lock order.
template <class R>
class Repo final : public WorkerTaskRepo {
 public:
  explicit Repo(std::shared_ptr<Sqlite> s) : sqlite_(std::move(s)), table_(MakeTable<R>()) {}

  ModelType GetDataModelType() const override { return ModelType(RecordTraits<R>::kType); }
  const std::string& GetSqliteDir() const override { return sqlite_->dir(); }

  Status SaveTask(WorkerTask& t) override { return Save(t, SaveMode::kSave); }
  Status MarkTaskAsToBeRecovered(WorkerTask& t) override { return Save(t, SaveMode::kMark); }

  Status GlobalLockTask(WorkerTask& t) override {
    const std::string name = t.GetEditableMeta().db_name;
    // The link is taken before the row is touched, so a process that loses the race returns
    // kDuplicate without writing. If the save then fails, the link is removed again, as otherwise
    // the task would stay locked with nobody working on it.
    if (Status st = sqlite_->LockDbFile(name); !st.ok()) return st;
    Status st = Save(t, SaveMode::kLock);
    if (!st.ok()) {
      if (Status u = sqlite_->UnlockDbFile(name); !u.ok()) {
        TLOG_ERROR << "unlocking task file " << name << " after a failed lock: " << u.error().message;
      }
    }
    return st;
  }

  Status GlobalUnlockTask(WorkerTask& t) override {
    // The lock is a separate directory entry, so it can still be removed after the task file
    // itself is gone.
    if (Status st = sqlite_->UnlockDbFile(t.GetEditableMeta().db_name); !st.ok()) return st;
    // A deleted task must not be saved: Save would create its file anew, and with the old id it
    // would then find no row to update.
    if (t.GetEditableMeta().status == kTaskDeleted) return {};
    return Save(t, SaveMode::kUnlock);
  }

  Status DeleteTask(WorkerTask& t) override {
    const std::string name = EnsureDbName(t.GetEditableMeta().db_name);
    Status st;
    {
      auto mu = MutexFor(name);
      std::unique_lock lk(*mu);
      st = sqlite_->DeleteSqliteDb(name);
      t.GetEditableMeta().status = kTaskDeleted;
    }
    // Names carry a time and are not used again, so without this the map would keep an entry for
    // every finished task. The inner block ends first, so the mutex is released before its entry
    // goes.
    DropMutex(name);
    return st;
  }

  Status DiscardDbfile(const std::string& raw) override {
    const std::string name = EnsureDbName(raw);
    auto mu = MutexFor(name);
    std::unique_lock lk(*mu);
    return sqlite_->MoveDbFileToBin(name);
  }

  Result<struct stat> ReadDbFileInfo(const std::string& raw) override {
    const std::string name = EnsureDbName(raw);
    auto mu = MutexFor(name);
    // A shared lock is enough for a stat: several callers may look at once, while a save, delete
    // or move keeps them out.
    std::shared_lock lk(*mu);
    return sqlite_->GetDbFileStat(name);
  }

  Result<std::unique_ptr<WorkerTask>> ReadTask(const std::string& raw) override {
    const std::string name = EnsureDbName(raw);
    auto mu = MutexFor(name);
    std::unique_lock lk(*mu);
    auto d = Open(name, /*create=*/false);
    if (!d.ok()) return d.error();
    // A file is meant to hold one row; if there were more, the one with the lowest id would count.
    auto row = (*d)->QueryRow(table_.SelectSql() + " ORDER BY `id` LIMIT 1");
    (*d)->Close();
    if (!row.ok()) return row.error();
    if (!row->has_value()) return Error::NotFound("no task row");
    auto task = std::make_unique<RecordWorkerTask<R>>();
    WorkerTaskMeta& m = task->GetEditableMeta();
    const db::Row& r = **row;
    m.id = r.Int64("id");
    // The name comes from the row and not from the file name, so later saves go to the file that
    // the row names.
    m.db_name = r.Str("db_name");
    m.status = static_cast<int>(r.Int64("status"));
    m.err_message = r.Str("err_message");
    m.updated_at = StampFrom(r.at("updated_at"));
    m.locked_at = StampFrom(r.at("locked_at"));
    m.to_recover = r.Int64("to_recover") != 0;
    if (Status st = Columns<R>::Read(r, task->mutable_record()); !st.ok()) return st.error();
    return std::unique_ptr<WorkerTask>(std::move(task));
  }

  void GetAllTasks(const std::function<void(std::unique_ptr<WorkerTask>)>& on_task,
                   const std::function<void(const TaskError&)>& on_error) override {
    auto names = sqlite_->ListDatabases();
    if (!names.ok()) {
      on_error(TaskError{names.error(), GetDataModelType(), ""});
      return;
    }
    const std::string prefix = GetDataModelType();
    for (const std::string& n : *names) {
      // The repositories can share one directory, so the model type at the start of the name picks
      // out this one's files, for example "archive_2022-04-01T...".
      if (n.compare(0, prefix.size(), prefix) != 0) continue;
      // ReadTask has released its mutex when it returns, so a callback may save, delete or discard
      // the task through this same repository.
      auto t = ReadTask(n);
      if (t.ok()) {
        on_task(std::move(*t));
      } else if (t.error().kind == utils::ErrorKind::kNotFound && Gone(n)) {
        continue;  // finished and removed since the listing
      } else {
        on_error(TaskError{t.error(), prefix, n});
      }
    }
  }

 private:
  // Returns a shared pointer so that a mutex stays alive for its holders even after DropMutex
  // erases the entry. The map's own lock covers just the lookup, so slow work on one file does not
  // hold up the others.
  std::shared_ptr<std::shared_mutex> MutexFor(const std::string& name) {
    std::lock_guard lk(map_mu_);
    auto& p = mutexes_[name];
    if (!p) p = std::make_shared<std::shared_mutex>();
    return p;
  }
  void DropMutex(const std::string& name) {
    std::lock_guard lk(map_mu_);
    mutexes_.erase(name);
  }

  // Opens the task file; a save creates it empty first when missing, a
  // read never does (a file the worker just removed would come back as an
  // empty file without a table, read and failed on every recovery pass).
  Result<std::unique_ptr<db::Database>> Open(const std::string& name, bool create = true) {
    std::string path = sqlite_->DbFilePath(name);
    if (!create) {
      return db::Database::Open("sqlite3", path,
                                db::Options{.max_open = 1, .max_idle = 1, .sqlite_wal = false, .sqlite_create = false,
                                            .quiet = true});
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return SysError("Failed to fetch status of SQLite DB file " + path + " with err", errno);
      }
      // An empty file is a valid, empty SQLite database; Save adds the table to it before the
      // first row.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) return SysError("Failed to create SQLite DB file " + path + " with err", errno);
      if (::close(fd) != 0) return SysError("Failed to close file " + path + " with err", errno);
    }
    // With write-ahead logging off, no part of the data is left in a "-wal" file, so linking,
    // moving or deleting the one path handles the whole task.
    return db::Database::Open("sqlite3", path, db::Options{.max_open = 1, .max_idle = 1, .sqlite_wal = false, .quiet = true});
  }

  bool Gone(const std::string& name) {
    struct stat st;
    // Just ENOENT counts as gone. If stat fails for another reason, such as missing permission,
    // the answer is false and the read error gets reported.
    return ::stat(sqlite_->DbFilePath(EnsureDbName(name)).c_str(), &st) != 0 && errno == ENOENT;
  }

  std::string MakeName(WorkerTask& t) {
    for (;;) {
      std::string name = GetDataModelType() + "_" + NameTime(NowStamp()) + "_" + Md5Hex(t.Serialize());
      // A check that itself fails does not repeat the loop, which could then run forever; the name
      // is used, and a real problem with the directory shows when the file is opened.
      auto exists = sqlite_->CheckDatabaseExists(name);
      if (exists.ok() && *exists) continue;  // taken: a new attempt takes a new time
      return name;
    }
  }

  Status Save(WorkerTask& t, SaveMode mode) {
    // The SQL and the column code fit one record type, so a task of another kind is refused before
    // anything is changed.
    auto* task = dynamic_cast<RecordWorkerTask<R>*>(&t);
    if (!task) {
      return Error::Invalid(std::string("saveWorkerTaskToDb: Please ensure same struct for model (current type ") +
                            t.GetDataModelType() + ") and zeroValModel (current type " +
                            std::string(RecordTraits<R>::kType) + ")");
    }
    WorkerTaskMeta& m = task->GetEditableMeta();
    if (m.db_name.empty()) {
      // One fixed key serves as the lock for handing out names. The second test is needed because
      // another thread may have named this same task while this one waited.
      auto mu = MutexFor("");
      std::unique_lock lk(*mu);
      if (m.db_name.empty()) m.db_name = MakeName(t);
    }
    const std::string name = EnsureDbName(m.db_name);
    auto mu = MutexFor(name);
    std::unique_lock lk(*mu);
    // These changes go straight into the caller's meta, whereas the new id and update time are
    // worked out on the copy `next` and taken over after the write has succeeded.
    switch (mode) {
      case SaveMode::kSave: m.to_recover = false; break;
      case SaveMode::kLock: m.locked_at = NowStamp(); break;
      case SaveMode::kUnlock: m.locked_at.reset(); break;
      case SaveMode::kMark: m.to_recover = true; break;
    }
    auto d = Open(name);
    if (!d.ok()) return d.error();
    WorkerTaskMeta next = m;
    next.updated_at = NowStamp();
    // An id of 0 marks a task that has no row yet. Later saves skip the table check and go
    // straight to the update.
    if (next.id <= 0) {
      // The table is made (or given missing columns) before the first row.
      if (auto sync = (*d)->SyncTable(table_); !sync.ok()) {
        (*d)->Close();
        return sync.error();
      }
    }
    Status st = (*d)->InTransaction([&](db::Tx& tx) -> Status {
      if (next.id <= 0) {
        db::Args a = RowValues(next, task->record());
        std::string sql = "INSERT INTO `" + table_.name() + "` (`db_name`,`status`,`err_message`,`updated_at`,"
                          "`locked_at`,`to_recover`";
        // Index 7 is the first record column. A retrieve table has 8 columns, so this adds one
        // name to the six above and matches the 7 values in `a`.
        for (size_t i = 7; i < table_.columns().size(); ++i) sql += ",`" + table_.columns()[i].name + "`";
        sql += ") VALUES (" + db::Placeholders(static_cast<int>(a.size())) + ")";
        auto r = tx.Exec(sql, a);
        if (!r.ok()) return r.error();
        next.id = r->last_insert_id;
        return {};
      }
      // An UPDATE that matches no row is not an error in SQL, so the row is looked up first;
      // otherwise a lost row would pass for a successful save.
      auto found = tx.QueryRow("SELECT `id` FROM `" + table_.name() + "` WHERE `id`=?", {next.id});
      if (!found.ok()) return found.error();
      if (!found->has_value()) return Error::NotFound("no task row with id " + std::to_string(next.id));
      db::Args a = RowValues(next, task->record());
      // The id goes last because its placeholder, in the WHERE part, follows those of the SET
      // list.
      a.emplace_back(next.id);
      auto r = tx.Exec(table_.UpdateAllSql() + " WHERE `id`=?", a);
      if (!r.ok()) return r.error();
      return {};
    });
    (*d)->Close();
    // After a failed write the task keeps its old id, so a first save that failed can be tried
    // again and will insert, not look for a row that was not stored.
    if (st.ok()) {
      m.id = next.id;
      m.updated_at = next.updated_at;
    }
    return st;
  }

  std::shared_ptr<Sqlite> sqlite_;
  // Built once with the repository and then just read, so threads working on different tasks can
  // share it.
  db::Table table_;
  std::mutex map_mu_;
  // Guarded by map_mu_. Keys are names after EnsureDbName, so a full path and a bare name lead to
  // the same mutex.
  std::unordered_map<std::string, std::shared_ptr<std::shared_mutex>> mutexes_;
};

}  // namespace

// "/data/archive_x.db" and "archive_x" both give "archive_x". Dropping the directories also keeps
// each path built from a name inside the store's own directory.
std::string EnsureDbName(const std::string& name) {
  std::string n = name;
  if (auto p = n.rfind('/'); p != std::string::npos) n = n.substr(p + 1);
  if (n.size() >= 3 && n.compare(n.size() - 3, 3, ".db") == 0) n.resize(n.size() - 3);
  return n;
}

Result<std::shared_ptr<Sqlite>> Sqlite::NewSqlite(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::Make(ErrorKind::kIo, "Failed to create dir for path " + dir + ", err: " + ec.message());
  std::string bin = (fs::path(dir) / "bin").string();
  fs::create_directories(bin, ec);
  if (ec) return Error::Make(ErrorKind::kIo, "Failed to create file bin dir for path " + bin + ", err: " + ec.message());
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<Sqlite>(new Sqlite(dir, bin));
}

std::string Sqlite::DbFilePath(const std::string& name) const {
  return (fs::path(base_) / (EnsureDbName(name) + ".db")).string();
}

Result<std::vector<std::string>> Sqlite::ListDatabases() const {
  DIR* d = ::opendir(base_.c_str());
  if (!d) return SysError("open " + base_, errno);
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // The length test drops a file called just ".db", which would give an empty name. Lock links
    // end in ".lock" and so fail the suffix test.
    if (n.size() <= 3 || n.compare(n.size() - 3, 3, ".db") != 0) continue;
    struct stat st;
    // A file may be removed between readdir and stat; it is then left out, and the listing goes
    // on.
    if (::stat((base_ + "/" + n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back(n.substr(0, n.size() - 3));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

Result<struct stat> Sqlite::GetDbFileStat(const std::string& name) const {
  struct stat st;
  std::string p = DbFilePath(name);
  if (::stat(p.c_str(), &st) != 0) return SysError("stat " + p, errno);
  return st;
}

// ENOENT is a plain "no". Other stat failures are returned as errors, since they leave open
// whether the file exists.
Result<bool> Sqlite::CheckDatabaseExists(const std::string& name) const {
  struct stat st;
  std::string p = DbFilePath(name);
  if (::stat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return SysError("stat " + p, errno);
}

// link() creates the entry in one atomic step and fails if it is already there, so of several
// processes just one succeeds. The link is not tied to the process and stays after a crash until
// someone removes it.
Status Sqlite::LockDbFile(const std::string& name) const {
  std::string p = DbFilePath(name);
  if (::link(p.c_str(), (p + ".lock").c_str()) != 0) return SysError("link " + p + ".lock", errno);
  return {};
}

// Nothing here checks who made the link, so a caller must hold the lock itself. A missing link
// gives kNotFound.
Status Sqlite::UnlockDbFile(const std::string& name) const {
  std::string p = DbFilePath(name) + ".lock";
  if (::unlink(p.c_str()) != 0) return SysError("remove " + p, errno);
  return {};
}

// Removes the ".db" entry alone. While a lock link exists, the contents stay on disk under that
// name until the unlock.
Status Sqlite::DeleteSqliteDb(const std::string& name) const {
  std::string p = DbFilePath(name);
  if (::unlink(p.c_str()) != 0) return SysError("remove " + p, errno);
  return {};
}

Status Sqlite::MoveDbFileToBin(const std::string& name) const {
  std::string p = DbFilePath(name);
  std::string to = (fs::path(bin_) / (EnsureDbName(name) + ".db")).string();
  // A rename keeps the contents for later inspection and takes the file out of listings, which do
  // not look into subfolders. A file of the same name already in the bin is replaced.
  if (::rename(p.c_str(), to.c_str()) != 0) return SysError("rename " + p, errno);
  return {};
}

// The repositories may share one Sqlite object. Each has its own mutex map, which is enough
// because task names begin with the model type and so do not overlap.
std::unique_ptr<WorkerTaskRepo> NewArchiveDataRepo(std::shared_ptr<Sqlite> s) {
  return std::make_unique<Repo<ArchiveData>>(std::move(s));
}
std::unique_ptr<WorkerTaskRepo> NewRetrieveDataRepo(std::shared_ptr<Sqlite> s) {
  return std::make_unique<Repo<RetrieveData>>(std::move(s));
}
std::unique_ptr<WorkerTaskRepo> NewReindexDataRepo(std::shared_ptr<Sqlite> s) {
  return std::make_unique<Repo<ReindexData>>(std::move(s));
}

}  // namespace tarni::archive
