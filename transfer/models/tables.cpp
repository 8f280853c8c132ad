#include "transfer/models/tables.h"

#include <algorithm>
#include <cstdlib>

namespace tarni::transfer::models {
namespace {

using db::Default;
using db::kNotNull;
using db::kPrimaryKey;
using db::kAutoIncrement;

// The segment-state bitmap holds "0b" and one character per segment; TEXT
// holds every segment count the unpacker can produce.
constexpr const char* kBitmapType = "TEXT";
// An operator is a user id, "manager", "company:<company id>" or a name
// given by the caller that deleted a package.
constexpr const char* kOperatorIdType = "VARCHAR(255)";
constexpr int kOperatorIdLength = 255;
// The distinct peer addresses of a file job's tasks, comma-separated: any
// number of them.
constexpr const char* kPeerIpsType = "TEXT";

}  // namespace

const db::Table& PackageTable() {
  static const db::Table t = db::Table("package")
                                 .Col("id", "VARCHAR(24)", kNotNull | kPrimaryKey)
                                 .Col("project_id", "VARCHAR(24)")
                                 .Col("title", "VARCHAR(255)", kNotNull)
                                 .Col("notes", "VARCHAR(255)")
                                 .Col("num_files", "INT", kNotNull, Default(0))
                                 .Col("num_files_file", "INT", kNotNull, Default(0))
                                 .Col("num_files_dir", "INT", kNotNull, Default(0))
                                 .Col("num_files_dir_blank", "INT", kNotNull, Default(0))
                                 .Col("size", "BIGINT", kNotNull, Default(0))
                                 .Col("origin_size", "BIGINT", kNotNull, Default(0))
                                 .Col("expires", "BIGINT")
                                 .Col("expires_after_download", "BIGINT")
                                 .Col("is_closed", "TINYINT(1)")
                                 .Col("is_broken", "TINYINT(1)")
                                 .Col("is_deleted", "TINYINT(1)")
                                 .Col("is_content_deleted", "TINYINT(1)", kNotNull, Default(0))
                                 .Col("is_downloadable", "TINYINT(1)")
                                 .Col("downloadable_at", "DATETIME")
                                 .Col("deleted_by", "VARCHAR(255)")
                                 .Col("deleted_at", "DATETIME")
                                 .Col("real_delete_expires", "BIGINT")
                                 .Col("create_at", "DATETIME")
                                 .Col("update_at", "DATETIME")
                                 .Index("IDX_package_project_id", {"project_id"});
  return t;
}

const db::Table& FileTable() {
  static const db::Table t = db::Table("file")
                                 .Col("id", "VARCHAR(24)", kNotNull | kPrimaryKey)
                                 .Col("package_id", "VARCHAR(24)")
                                 .Col("project_id", "VARCHAR(24)")
                                 .Col("name", "VARCHAR(255)", kNotNull)
                                 .Col("path", "TEXT", kNotNull)
                                 .Col("type", "INT", kNotNull)
                                 .Col("size", "BIGINT", kNotNull)
                                 .Col("mode", "INT", db::kNone, Default(0))
                                 .Col("path_abs", "TEXT")
                                 .Col("composition", "INT", db::kNone, Default(0))
                                 .Col("origin_size", "BIGINT", kNotNull)
                                 .Col("num_segs", "INT", kNotNull)
                                 .Col("seg_avg_size", "BIGINT", kNotNull)
                                 .Col("storage", "VARCHAR(255)")
                                 .Col("storage_mode", "INT")
                                 .Col("encryption_type", "INT")
                                 .Col("encryption_block_size", "INT")
                                 .Col("digest_method", "VARCHAR(32)")
                                 .Col("digest", "VARCHAR(255)")
                                 .Col("create_at", "DATETIME")
                                 .Col("update_at", "DATETIME")
                                 .Index("IDX_file_package_id", {"package_id"});
  return t;
}

const db::Table& PackageJobTable() {
  static const db::Table t = db::Table("package_job")
                                 .Col("id", "VARCHAR(24)", kNotNull | kPrimaryKey)
                                 .Col("package_id", "VARCHAR(24)", kNotNull)
                                 .Col("operation", "INT", kNotNull)
                                 .Col("user_id", "VARCHAR(24)", kNotNull)
                                 .Col("state", "INT", kNotNull, Default(0))
                                 .Col("is_read", "TINYINT(1)")
                                 .Col("start_at", "DATETIME")
                                 .Col("finish_at", "DATETIME")
                                 .Col("finished_times", "INT", kNotNull, Default(0))
                                 .Col("finish_all_at", "DATETIME")
                                 .Col("is_deleted", "TINYINT(1)", kNotNull, Default(0))
                                 .Col("deleted_at", "DATETIME")
                                 .Col("is_disable", "TINYINT(1)", db::kNone, Default(0))
                                 .Col("disable_by", "VARCHAR(24)")
                                 .Col("disable_at", "DATETIME")
                                 .Col("create_at", "DATETIME")
                                 .Col("update_at", "DATETIME")
                                 .Col("save_mode", "INT")
                                 .Col("transmission_type", "TINYINT")
                                 .Unique("UQE_package_job_pkgjob", {"package_id", "operation", "user_id"})
                                 .Index("IDX_package_job_pkgjob2", {"operation", "user_id"});
  return t;
}

const db::Table& FileJobTable() {
  static const db::Table t = db::Table("file_job")
                                 .Col("id", "VARCHAR(24)", kNotNull | kPrimaryKey)
                                 .Col("file_id", "VARCHAR(24)", kNotNull)
                                 .Col("operation", "INT", kNotNull)
                                 .Col("user_id", "VARCHAR(24)", kNotNull)
                                 .Col("package_id", "VARCHAR(24)")
                                 .Col("start_at", "DATETIME")
                                 .Col("finish_at", "DATETIME")
                                 .Col("finished_size", "BIGINT", kNotNull, Default(0))
                                 .Col("state", "INT", kNotNull, Default(0))
                                 .Col("segs_state_bitmap", kBitmapType)
                                 .Col("checked", "INT", kNotNull, Default(0))
                                 .Col("finished_times", "INT")
                                 .Col("archived", "TINYINT(1)")
                                 .Col("create_at", "DATETIME")
                                 .Col("update_at", "DATETIME")
                                 .Col("transmission_type", "TINYINT")
                                 .Unique("UQE_file_job_filejob", {"file_id", "operation", "user_id"})
                                 .Index("IDX_file_job_package_id", {"package_id"});
  return t;
}

const db::Table& TaskTable() {
  static const db::Table t = db::Table("task")
                                 .Col("id", "VARCHAR(24)", kNotNull | kPrimaryKey)
                                 .Col("user_id", "VARCHAR(255)")
                                 .Col("file_id", "VARCHAR(24)")
                                 .Col("package_id", "VARCHAR(24)")
                                 .Col("project_id", "VARCHAR(24)")
                                 .Col("zone_id", "VARCHAR(24)")
                                 .Col("operation", "INT")
                                 .Col("ubex_backend", "INT")
                                 .Col("state", "INT", db::kNone, Default(0))
                                 .Col("peer_ip", "VARCHAR(32)")
                                 .Col("allocated_bitrate", "BIGINT")
                                 .Col("avg_bitrate", "BIGINT")
                                 .Col("min_bitrate", "BIGINT")
                                 .Col("max_bitrate", "BIGINT")
                                 .Col("total_traffic", "BIGINT")
                                 .Col("total_bytes", "BIGINT")
                                 .Col("start_at", "DATETIME")
                                 .Col("finish_at", "DATETIME")
                                 .Col("create_at", "DATETIME")
                                 .Col("update_at", "DATETIME")
                                 .Index("IDX_task_file_id", {"file_id"});
  return t;
}

const db::Table& LogOpTable() {
  static const db::Table t = db::Table("log_op")
                                 .Col("id", "VARCHAR(24)", kNotNull | kPrimaryKey)
                                 .Col("operator_id", kOperatorIdType)
                                 .Col("operator_name", "VARCHAR(50)")
                                 .Col("to_user_id", "VARCHAR(24)")
                                 .Col("to_user_name", "VARCHAR(50)")
                                 .Col("action", "INT", kNotNull)
                                 .Col("project_id", "VARCHAR(24)")
                                 .Col("project_name", "VARCHAR(255)")
                                 .Col("operation_at", "DATETIME")
                                 .Col("ip", "VARCHAR(45)")
                                 .Col("details", "VARCHAR(500)")
                                 .Col("data", "VARCHAR(2000)")
                                 .Col("company_id", "VARCHAR(24)");
  return t;
}

const db::Table& LogPackageTable() {
  static const db::Table t = db::Table("log_package")
                                 .Col("id", "VARCHAR(24)", kNotNull | kPrimaryKey)
                                 .Col("user_id", "VARCHAR(24)")
                                 .Col("user_name", "VARCHAR(50)")
                                 .Col("package_id", "VARCHAR(24)")
                                 .Col("package_name", "VARCHAR(255)")
                                 .Col("project_id", "VARCHAR(24)")
                                 .Col("project_name", "VARCHAR(255)")
                                 .Col("operation", "INT")
                                 .Col("state", "INT")
                                 .Col("operation_at", "DATETIME")
                                 .Col("size", "BIGINT")
                                 .Col("user_id_upload", "VARCHAR(24)")
                                 .Col("user_name_upload", "VARCHAR(50)")
                                 .Col("root_user_id", "VARCHAR(24)")
                                 .Col("root_user_name", "VARCHAR(50)")
                                 .Col("file_cnt", "INT");
  return t;
}

const db::Table& LogFileTable() {
  static const db::Table t = db::Table("log_file")
                                 .Col("id", "VARCHAR(24)", kNotNull | kPrimaryKey)
                                 .Col("user_id", "VARCHAR(24)")
                                 .Col("user_name", "VARCHAR(50)")
                                 .Col("file_id", "VARCHAR(24)")
                                 .Col("file_name", "VARCHAR(255)")
                                 .Col("package_id", "VARCHAR(24)")
                                 .Col("package_name", "VARCHAR(255)")
                                 .Col("project_id", "VARCHAR(24)")
                                 .Col("project_name", "VARCHAR(255)")
                                 .Col("operation", "INT")
                                 .Col("state", "INT", db::kNone, Default(0))
                                 .Col("operation_at", "DATETIME")
                                 .Col("size", "BIGINT")
                                 .Col("finish_size", "BIGINT")
                                 .Col("root_user_id", "VARCHAR(24)")
                                 .Col("root_user_name", "VARCHAR(50)");
  return t;
}

const db::Table& LogTaskHourTable() {
  static const db::Table t = db::Table("log_task_hour")
                                 .Col("id", "VARCHAR(24)", kNotNull | kPrimaryKey)
                                 .Col("task_id", "VARCHAR(24)")
                                 .Col("user_id", "VARCHAR(24)")
                                 .Col("user_name", "VARCHAR(50)")
                                 .Col("file_id", "VARCHAR(24)")
                                 .Col("file_name", "VARCHAR(255)")
                                 .Col("package_id", "VARCHAR(24)")
                                 .Col("package_name", "VARCHAR(255)")
                                 .Col("project_id", "VARCHAR(24)")
                                 .Col("project_name", "VARCHAR(255)")
                                 .Col("zone_id", "VARCHAR(24)")
                                 .Col("operation", "INT")
                                 .Col("ubex_backend", "INT")
                                 .Col("allocated_bitrate", "BIGINT", db::kNone, Default(0))
                                 .Col("average_bitrate", "BIGINT", db::kNone, Default(0))
                                 .Col("min_bitrate", "BIGINT", db::kNone, Default(0))
                                 .Col("max_bitrate", "BIGINT", db::kNone, Default(0))
                                 .Col("peer_ip", "VARCHAR(64)")
                                 .Col("traffic", "BIGINT", db::kNone, Default(0))
                                 .Col("size", "BIGINT", db::kNone, Default(0))
                                 .Col("start_at", "DATETIME")
                                 .Col("finish_at", "DATETIME")
                                 .Col("period", "INT")
                                 .Col("root_user_id", "VARCHAR(24)")
                                 .Col("root_user_name", "VARCHAR(50)")
                                 .Col("minute_bitrate", "VARCHAR(1000)")
                                 .Col("create_at", "DATETIME");
  return t;
}

const db::Table& LogTaskTable() {
  static const db::Table t = db::Table("log_task")
                                 .Col("id", "VARCHAR(24)", kNotNull | kPrimaryKey)
                                 .Col("task_id", "VARCHAR(24)")
                                 .Col("user_id", "VARCHAR(24)")
                                 .Col("user_name", "VARCHAR(50)")
                                 .Col("file_id", "VARCHAR(24)")
                                 .Col("file_name", "VARCHAR(255)")
                                 .Col("package_id", "VARCHAR(24)")
                                 .Col("package_name", "VARCHAR(255)")
                                 .Col("project_id", "VARCHAR(24)")
                                 .Col("project_name", "VARCHAR(255)")
                                 .Col("zone_id", "VARCHAR(24)")
                                 .Col("operation", "INT")
                                 .Col("state", "INT", db::kNone, Default(0))
                                 .Col("ubex_backend", "INT")
                                 .Col("average_bitrate", "BIGINT")
                                 .Col("peer_ip", "VARCHAR(64)")
                                 .Col("allocated_bitrate", "BIGINT")
                                 .Col("traffic", "BIGINT", db::kNone, Default(0))
                                 .Col("size", "BIGINT")
                                 .Col("task_create_at", "DATETIME")
                                 .Col("start_at", "DATETIME")
                                 .Col("finish_at", "DATETIME")
                                 .Col("root_user_id", "VARCHAR(24)")
                                 .Col("root_user_name", "VARCHAR(50)")
                                 .Col("create_at", "DATETIME");
  return t;
}

const db::Table& ArchivePackageTable() {
  static const db::Table t = db::Table("archive_package")
                                 .Col("id", "BIGINT", kNotNull | kPrimaryKey | kAutoIncrement)
                                 .Col("package_id", "VARCHAR(24)")
                                 .Col("title", "VARCHAR(255)", kNotNull)
                                 .Col("notes", "VARCHAR(255)")
                                 .Col("num_files", "INT", kNotNull, Default(0))
                                 .Col("num_files_file", "INT", kNotNull, Default(0))
                                 .Col("num_files_dir", "INT", kNotNull, Default(0))
                                 .Col("num_files_dir_blank", "INT", kNotNull, Default(0))
                                 .Col("size", "BIGINT", kNotNull, Default(0))
                                 .Col("origin_size", "BIGINT", kNotNull, Default(0))
                                 .Col("expires", "BIGINT")
                                 .Col("expires_after_download", "BIGINT")
                                 .Col("is_closed", "TINYINT(1)")
                                 .Col("is_broken", "TINYINT(1)")
                                 .Col("is_deleted", "TINYINT(1)")
                                 .Col("is_content_deleted", "TINYINT(1)", kNotNull, Default(0))
                                 .Col("is_downloadable", "TINYINT(1)")
                                 .Col("downloadable_at", "DATETIME")
                                 .Col("deleted_by", "VARCHAR(255)")
                                 .Col("deleted_at", "DATETIME")
                                 .Col("real_delete_expires", "BIGINT")
                                 .Col("project_id", "VARCHAR(24)")
                                 .Col("project_name", "VARCHAR(255)")
                                 .Col("package_create_at", "DATETIME")
                                 .Col("package_update_at", "DATETIME")
                                 .Col("create_at", "DATETIME")
                                 .Unique("UQE_archive_package_package_id", {"package_id"});
  return t;
}

const db::Table& ArchiveFileTable() {
  static const db::Table t = db::Table("archive_file")
                                 .Col("id", "BIGINT", kNotNull | kPrimaryKey | kAutoIncrement)
                                 .Col("file_id", "VARCHAR(24)")
                                 .Col("package_id", "VARCHAR(24)")
                                 .Col("name", "VARCHAR(255)", kNotNull)
                                 .Col("path", "TEXT", kNotNull)
                                 .Col("type", "INT", kNotNull)
                                 .Col("size", "BIGINT", kNotNull)
                                 .Col("mode", "INT", db::kNone, Default(0))
                                 .Col("path_abs", "TEXT")
                                 .Col("composition", "INT", db::kNone, Default(0))
                                 .Col("origin_size", "BIGINT", kNotNull)
                                 .Col("num_segs", "INT", kNotNull)
                                 .Col("seg_avg_size", "BIGINT", kNotNull)
                                 .Col("storage", "VARCHAR(255)")
                                 .Col("storage_mode", "INT")
                                 .Col("encryption_type", "INT")
                                 .Col("encryption_block_size", "INT")
                                 .Col("digest_method", "VARCHAR(32)")
                                 .Col("digest", "VARCHAR(255)")
                                 .Col("project_id", "VARCHAR(24)")
                                 .Col("project_name", "VARCHAR(255)")
                                 .Col("file_create_at", "DATETIME")
                                 .Col("file_update_at", "DATETIME")
                                 .Col("create_at", "DATETIME")
                                 .Unique("UQE_archive_file_file_id", {"file_id"})
                                 .Index("IDX_archive_file_package_id", {"package_id"});
  return t;
}

const db::Table& ArchivePackageJobTable() {
  static const db::Table t = db::Table("archive_packagejob")
                                 .Col("id", "BIGINT", kNotNull | kPrimaryKey | kAutoIncrement)
                                 .Col("package_job_id", "VARCHAR(24)")
                                 .Col("package_id", "VARCHAR(24)", kNotNull)
                                 .Col("operation", "INT", kNotNull)
                                 .Col("user_id", "VARCHAR(24)", kNotNull)
                                 .Col("state", "INT", kNotNull, Default(0))
                                 .Col("is_read", "TINYINT(1)")
                                 .Col("start_at", "DATETIME")
                                 .Col("finish_at", "DATETIME")
                                 .Col("finished_times", "INT", kNotNull, Default(0))
                                 .Col("finish_all_at", "DATETIME")
                                 .Col("is_deleted", "TINYINT(1)", kNotNull, Default(0))
                                 .Col("deleted_at", "DATETIME")
                                 .Col("is_disable", "TINYINT(1)", db::kNone, Default(0))
                                 .Col("disable_by", "VARCHAR(24)")
                                 .Col("disable_at", "DATETIME")
                                 .Col("package_job_create_at", "DATETIME")
                                 .Col("package_job_update_at", "DATETIME")
                                 .Col("create_at", "DATETIME")
                                 .Unique("UQE_archive_packagejob_package_job_id", {"package_job_id"})
                                 .Unique("UQE_archive_packagejob_pkgjob", {"package_id", "operation", "user_id"})
                                 .Index("IDX_archive_packagejob_pkgjob2", {"operation", "user_id"});
  return t;
}

const db::Table& ArchiveFileJobTable() {
  static const db::Table t = db::Table("archive_filejob")
                                 .Col("id", "BIGINT", kNotNull | kPrimaryKey | kAutoIncrement)
                                 .Col("file_job_id", "VARCHAR(24)")
                                 .Col("file_id", "VARCHAR(24)", kNotNull)
                                 .Col("operation", "INT", kNotNull)
                                 .Col("user_id", "VARCHAR(24)", kNotNull)
                                 .Col("package_id", "VARCHAR(24)")
                                 .Col("start_at", "DATETIME")
                                 .Col("finish_at", "DATETIME")
                                 .Col("finished_size", "BIGINT", kNotNull, Default(0))
                                 .Col("state", "INT", kNotNull, Default(0))
                                 .Col("segs_state_bitmap", kBitmapType)
                                 .Col("checked", "INT", kNotNull, Default(0))
                                 .Col("finished_times", "INT")
                                 .Col("file_job_create_at", "DATETIME")
                                 .Col("file_job_update_at", "DATETIME")
                                 .Col("tasks_count", "INT")
                                 .Col("max_bitrate", "BIGINT")
                                 .Col("min_bitrate", "BIGINT")
                                 .Col("avg_bitrate", "BIGINT")
                                 .Col("peer_ips", kPeerIpsType)
                                 .Col("create_at", "DATETIME")
                                 .Unique("UQE_archive_filejob_file_job_id", {"file_job_id"})
                                 .Unique("UQE_archive_filejob_filejob", {"file_id", "operation", "user_id"})
                                 .Index("IDX_archive_filejob_package_id", {"package_id"});
  return t;
}

const db::Table& StorageFileTable() {
  static const db::Table t = db::Table("storage_file")
                                 .Col("id", "BIGINT", kNotNull | kPrimaryKey | kAutoIncrement)
                                 .Col("file_id", "VARCHAR(24)")
                                 .Col("path", "TEXT")
                                 .Col("size", "BIGINT")
                                 .Col("user_id", "VARCHAR(24)")
                                 .Col("created_at", "DATETIME")
                                 .Col("updated_at", "DATETIME")
                                 .Col("deleted_at", "DATETIME");
  return t;
}

namespace {

// The schema's default character set and collation.
struct SchemaCharset {
  std::string charset, collation;
};

Result<SchemaCharset> SchemaDefaults(Store& store) {
  auto r = store.db().QueryRow(
      "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
      "WHERE SCHEMA_NAME=DATABASE()");
  if (!r.ok()) return Error::FromDb(r.error());
  if (!r->has_value()) return SchemaCharset{};
  return SchemaCharset{(*r)->Str(size_t{0}), (*r)->Str(size_t{1})};
}

// A table the synchronisation has just created is made with utf8mb4 and
// that character set's own default collation. The manager's tables in the
// same schema take the schema's collation; when the two differ, comparing
// their text columns (package.project_id = project.id) fails with a mix of
// collations. A freshly created table is empty, so it is converted to the
// schema's collation at no cost.
Status AdoptSchemaCollation(Store& store, const db::Table& t, const SchemaCharset& schema,
                            std::vector<std::string>* changes) {
  if (schema.charset != "utf8mb4" || !db::ValidIdentifier(schema.collation)) return {};
  auto have = store.db().QueryRow(
      "SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND TABLE_NAME=?",
      {t.name()});
  if (!have.ok()) return Error::FromDb(have.error());
  if (!have->has_value() || (*have)->Str(size_t{0}) == schema.collation) return {};
  auto r = store.db().Exec("ALTER TABLE `" + t.name() + "` CONVERT TO CHARACTER SET utf8mb4 COLLATE " +
                           schema.collation);
  if (!r.ok()) return Error::FromDb(r.error());
  if (changes) changes->push_back("collate table " + t.name() + " " + schema.collation);
  return {};
}

// Columns made wider after tables were first created. Widening keeps every
// value, so an existing table is brought up to the declared type:
//   segs_state_bitmap: once VARCHAR(255), which holds at most 253 segments;
//   operator_id: once VARCHAR(24), which refuses "company:<id>";
//   peer_ips: once VARCHAR(255), which refuses the addresses of many peers.
// A column is widened when it is a text type shorter than `length` (0: any
// VARCHAR, CHAR or TINYTEXT, for a TEXT target).
struct Widening {
  const char* column;
  const char* type;
  int length;
};
constexpr Widening kWidenings[] = {
    {"segs_state_bitmap", kBitmapType, 0},
    {"operator_id", kOperatorIdType, kOperatorIdLength},
    {"peer_ips", kPeerIpsType, 0},
};

Status WidenColumns(Store& store, const db::Table& t, std::vector<std::string>* changes) {
  for (const Widening& w : kWidenings) {
    bool has = false;
    for (const auto& c : t.columns())
      if (c.name == w.column) has = true;
    if (!has) continue;
    auto type = store.db().QueryRow(
        "SELECT DATA_TYPE, CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() "
        "AND TABLE_NAME=? AND COLUMN_NAME=?",
        {t.name(), std::string(w.column)});
    if (!type.ok()) return Error::FromDb(type.error());
    if (!type->has_value()) continue;
    const std::string dt = (*type)->Str(size_t{0});
    const bool short_text = dt == "varchar" || dt == "char" || dt == "tinytext";
    bool widen = false;
    if (w.length == 0) {
      widen = short_text;
    } else if (dt == "varchar" || dt == "char") {
      widen = std::atoll((*type)->Str(size_t{1}).c_str()) < w.length;
    }
    if (!widen) continue;
    auto r = store.db().Exec("ALTER TABLE `" + t.name() + "` MODIFY COLUMN `" + w.column + "` " + w.type);
    if (!r.ok()) return Error::FromDb(r.error());
    if (changes) changes->push_back("widen column " + t.name() + "." + w.column);
  }
  return {};
}

}  // namespace

Status SyncTables(Store& store, std::vector<std::string>* changes) {
  const std::vector<const db::Table*> tables = {
      &PackageTable(),        &FileTable(),          &PackageJobTable(),     &FileJobTable(),
      &TaskTable(),           &LogOpTable(),         &LogPackageTable(),     &LogFileTable(),
      &LogTaskHourTable(),    &LogTaskTable(),       &ArchivePackageTable(), &ArchiveFileTable(),
      &ArchivePackageJobTable(), &ArchiveFileJobTable(),
  };
  const bool mysql = store.db().engine() == db::Engine::kMysql;
  SchemaCharset schema;
  if (mysql) {
    auto sc = SchemaDefaults(store);
    if (!sc.ok()) return sc.error();
    schema = std::move(*sc);
  }
  for (const db::Table* t : tables) {
    auto r = store.db().SyncTable(*t);
    if (!r.ok()) return Error::FromDb(r.error());
    if (changes) changes->insert(changes->end(), r->changes.begin(), r->changes.end());
    if (!mysql) continue;
    const bool created = std::find(r->changes.begin(), r->changes.end(), "create table " + t->name()) !=
                         r->changes.end();
    if (created) {
      if (auto st = AdoptSchemaCollation(store, *t, schema, changes); !st.ok()) return st;
    } else {
      if (auto st = WidenColumns(store, *t, changes); !st.ok()) return st;
    }
  }
  return {};
}

std::string UpdateByIdSql(const db::Table& table, const std::vector<std::string>& columns) {
  std::string sql = "UPDATE `" + table.name() + "` SET ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) sql += ',';
    sql += '`';
    sql += columns[i];
    sql += "`=?";
  }
  sql += " WHERE `id`=?";
  return sql;
}

std::vector<std::string> UpdatableColumns(const db::Table& table) {
  std::vector<std::string> cols;
  for (const auto& c : table.columns())
    if (c.name != "id" && c.name != "create_at") cols.push_back(c.name);
  return cols;
}

}  // namespace tarni::transfer::models
