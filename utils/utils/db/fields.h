#pragma once
// Record field descriptors: a record lists each column of its table once,
// and from that one list come the table's schema (for SyncTables), the reads
// (row into record) and the writes (insert and update value lists).
//
// Each column is named with its SQL type, flags, optional default and the
// member that holds it; indexes are declared beside the columns:
//
//   #include "utils/utils/db/fields.h"
//   namespace db = tarni::utils::db;
//
//   struct Package {
//     std::string id, title;
//     uint64_t size = 0;
//     bool is_deleted = false;
//     std::optional<db::TimePoint> create_at;
//     static const db::Fields<Package>& Schema() {
//       static const auto f = db::Fields<Package>("package")
//           .Col("id", "VARCHAR(24)", &Package::id, db::kNotNull | db::kPrimaryKey)
//           .Col("title", "VARCHAR(255)", &Package::title, db::kNotNull)
//           .Col("size", "BIGINT", &Package::size, db::kNotNull, db::Default(0))
//           .Col("is_deleted", "TINYINT(1)", &Package::is_deleted)
//           .Col("create_at", "DATETIME", &Package::create_at, db::kInsertOnly)
//           .Index("IDX_package_title", {"title"});
//       return f;
//     }
//   };
//
//   const db::Fields<Package>& f = Package::Schema();
//   d.SyncTables({&f.table()});                              // schema
//   auto rows = d.Query(f.table().SelectSql() + " WHERE size>?", {0});
//   auto pkgs = f.FromRows(*rows);                          // reads
//   f.Insert(d, pkg);                                       // every column
//   f.Update(tx, pkg, {"size", "is_deleted"});              // by primary key
//   f.UpdateAll(tx, pkg);                                   // all but key and insert-only
//
// Reading is strict: a column of the record that the row does not have, or a
// row whose cells do not match its column names in number, is an error
// (kInvalidArgument), never a NULL. Columns of the row the record does not
// list are ignored. Cell conversions are those of Row (a NULL text reads as
// "", a NULL number as 0, a NULL date-time as none).
//
// Writing: an auto-increment column is left to the database on insert (its
// value is in ExecResult::last_insert_id); kInsertOnly columns are written
// on insert and never by UpdateAll; a column name that is not the record's
// is an error (kInvalidArgument).
//
// Supported member types: std::string, bool, every integer type, double,
// TimePoint and std::optional<T> of those (none is NULL). Another type is
// taught by specialising db::FieldCodec<T>.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/utils/db/db.h"

namespace tarni::utils::db {

// How a member type is read from a cell and written as a parameter.
//   template <> struct FieldCodec<MyType> {
//     static void Read(const Row& row, const Value& cell, MyType& out);
//     static Value Write(const MyType& v);
//   };
template <class T, class Enable = void>
struct FieldCodec;

template <>
struct FieldCodec<std::string> {
  static void Read(const Row&, const Value& v, std::string& out) { out = Row::ToText(v); }
  static Value Write(const std::string& v) { return Value(v); }
};

template <>
struct FieldCodec<bool> {
  static void Read(const Row&, const Value& v, bool& out) { out = Row::ToInt64(v) != 0; }
  static Value Write(bool v) { return Value(v); }
};

template <class T>
struct FieldCodec<T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>>> {
  static void Read(const Row&, const Value& v, T& out) { out = static_cast<T>(Row::ToInt64(v)); }
  static Value Write(T v) { return Value(static_cast<long long>(v)); }
};

template <class T>
struct FieldCodec<T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>>> {
  static void Read(const Row&, const Value& v, T& out) { out = static_cast<T>(Row::ToUInt64(v)); }
  static Value Write(T v) { return Value(static_cast<unsigned long long>(v)); }
};

template <>
struct FieldCodec<double> {
  static void Read(const Row&, const Value& v, double& out) { out = Row::ToDouble(v); }
  static Value Write(double v) { return Value(v); }
};

// A date-time that is none (NULL, or text that is no date-time) reads as the epoch.
template <>
struct FieldCodec<TimePoint> {
  static void Read(const Row& row, const Value& v, TimePoint& out) { out = row.ToTime(v).value_or(TimePoint{}); }
  static Value Write(TimePoint v) { return Value(v); }
};

template <>
struct FieldCodec<std::optional<TimePoint>> {
  static void Read(const Row& row, const Value& v, std::optional<TimePoint>& out) { out = row.ToTime(v); }
  static Value Write(const std::optional<TimePoint>& v) { return v ? Value(*v) : Value(); }
};

template <class T>
struct FieldCodec<std::optional<T>, std::enable_if_t<!std::is_same_v<T, TimePoint>>> {
  static void Read(const Row& row, const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    T t{};
    FieldCodec<T>::Read(row, v, t);
    out = std::move(t);
  }
  static Value Write(const std::optional<T>& v) { return v ? FieldCodec<T>::Write(*v) : Value(); }
};

namespace detail {

// The parts of a descriptor that do not depend on the record type.
class FieldsBase {
 public:
  const Table& table() const { return table_; }
  size_t size() const { return table_.columns().size(); }
  // Position of a column in declaration order; -1 when the table has none.
  int ColumnIndex(std::string_view name) const;

 protected:
  explicit FieldsBase(std::string table) : table_(std::move(table)) {}
  void AddColumn(std::string name, std::string type, ColumnFlag flags, std::optional<Default> def);
  void AddIndex(std::string name, std::vector<std::string> columns, bool unique);

  // The cell of each column in `row`, matched by name.
  Status Locate(const Row& row, std::vector<size_t>& cells) const;
  // The cells first .. first+size()-1 of `row`, by position (a joined row
  // holding several records' column lists one after the other); where the
  // row names its columns, each name must be the column's.
  Status LocateAt(const Row& row, size_t first, std::vector<size_t>& cells) const;
  // The positions of the named columns; an unknown name is an error.
  Result<std::vector<size_t>> Positions(const std::vector<std::string>& columns) const;
  std::vector<size_t> InsertPositions() const;     // all but auto-increment
  std::vector<size_t> UpdateAllPositions() const;  // all but key, auto-increment, insert-only
  std::vector<size_t> KeyPositions() const;        // the primary key
  // "INSERT INTO `t` (`a`,`b`) VALUES (?,?),(?,?)" for `rows` rows.
  std::string InsertSql(const std::vector<size_t>& cols, size_t rows) const;
  // "UPDATE `t` SET `a`=?,`b`=? WHERE `k`=?"; an error for no columns or a
  // table without a primary key.
  Result<std::string> UpdateSql(const std::vector<size_t>& cols) const;

 private:
  // The columns that have one of `flags` (with) or none of them (!with).
  std::vector<size_t> PositionsFlagged(unsigned flags, bool with) const;
  Table table_;
};

}  // namespace detail

// The field descriptor of record type R (see the top of this file).
template <class R>
class Fields : public detail::FieldsBase {
 public:
  explicit Fields(std::string table) : FieldsBase(std::move(table)) {}

  template <class M>
  Fields& Col(std::string name, std::string type, M R::*member, ColumnFlag flags = kNone,
              std::optional<Default> def = std::nullopt) {
    AddColumn(std::move(name), std::move(type), flags, std::move(def));
    access_.push_back(Access{
        [member](const Row& row, const Value& cell, R& r) { FieldCodec<M>::Read(row, cell, r.*member); },
        [member](const R& r) { return FieldCodec<M>::Write(r.*member); }});
    return *this;
  }
  // Runs fn(*this): columns that several records share (a row and its
  // archive copy) are listed once, in a function template over the record.
  template <class Fn>
  Fields& With(Fn&& fn) {
    fn(*this);
    return *this;
  }
  Fields& Index(std::string name, std::vector<std::string> columns) {
    AddIndex(std::move(name), std::move(columns), false);
    return *this;
  }
  Fields& Unique(std::string name, std::vector<std::string> columns) {
    AddIndex(std::move(name), std::move(columns), true);
    return *this;
  }

  // ------------------------------------------------------------ reads

  // Every column of the record from the row, matched by name.
  Status Read(const Row& row, R& out) const {
    std::vector<size_t> cells;
    if (auto st = Locate(row, cells); !st.ok()) return st;
    Assign(row, cells, out);
    return {};
  }
  Result<R> FromRow(const Row& row) const {
    R r{};
    if (auto st = Read(row, r); !st.ok()) return st.error();
    return r;
  }
  Result<std::vector<R>> FromRows(const Rows& rows) const {
    std::vector<R> out;
    out.reserve(rows.size());
    for (const Row& row : rows) {
      auto r = FromRow(row);
      if (!r.ok()) return r.error();
      out.push_back(std::move(*r));
    }
    return out;
  }
  // The record from the cells first .. first+size()-1 (a join that selects
  // `table().ColumnList(...)` of several tables one after the other).
  Result<R> FromCells(const Row& row, size_t first) const {
    std::vector<size_t> cells;
    if (auto st = LocateAt(row, first, cells); !st.ok()) return st.error();
    R r{};
    Assign(row, cells, r);
    return r;
  }

  // ------------------------------------------------------------ writes

  // Every column's value in declaration order.
  Args Values(const R& r) const {
    Args out;
    out.reserve(access_.size());
    for (const Access& a : access_) out.push_back(a.write(r));
    return out;
  }
  // The values of the named columns, in the order given.
  Result<Args> Values(const R& r, const std::vector<std::string>& columns) const {
    auto pos = Positions(columns);
    if (!pos.ok()) return pos.error();
    return ValuesAt(r, *pos);
  }

  // Inserts the record: every column but auto-increment ones.
  Result<ExecResult> Insert(Executor& ex, const R& r) const {
    auto cols = InsertPositions();
    return ex.Exec(InsertSql(cols, 1), ValuesAt(r, cols));
  }
  // Inserts only the named columns (the others take their defaults).
  Result<ExecResult> Insert(Executor& ex, const R& r, const std::vector<std::string>& columns) const {
    auto cols = Positions(columns);
    if (!cols.ok()) return cols.error();
    return ex.Exec(InsertSql(*cols, 1), ValuesAt(r, *cols));
  }
  // Inserts the records, `per_statement` rows per INSERT; stops at the
  // first failure (run it in a transaction to insert all or none).
  Status InsertMany(Executor& ex, const std::vector<R>& rows, size_t per_statement = 500) const {
    if (per_statement == 0) per_statement = 1;
    auto cols = InsertPositions();
    for (size_t start = 0; start < rows.size(); start += per_statement) {
      size_t end = std::min(rows.size(), start + per_statement);
      Args args;
      args.reserve((end - start) * cols.size());
      for (size_t i = start; i < end; ++i)
        for (size_t c : cols) args.push_back(access_[c].write(rows[i]));
      if (auto e = ex.Exec(InsertSql(cols, end - start), args); !e.ok()) return e.error();
    }
    return {};
  }
  // Writes the named columns of the row whose primary key is the record's.
  Result<ExecResult> Update(Executor& ex, const R& r, const std::vector<std::string>& columns) const {
    auto cols = Positions(columns);
    if (!cols.ok()) return cols.error();
    return UpdateAt(ex, r, *cols);
  }
  // Writes every column but the primary key, auto-increment and insert-only ones.
  Result<ExecResult> UpdateAll(Executor& ex, const R& r) const { return UpdateAt(ex, r, UpdateAllPositions()); }

 private:
  struct Access {
    std::function<void(const Row&, const Value&, R&)> read;
    std::function<Value(const R&)> write;
  };
  void Assign(const Row& row, const std::vector<size_t>& cells, R& out) const {
    for (size_t i = 0; i < access_.size(); ++i) access_[i].read(row, row.at(cells[i]), out);
  }
  Args ValuesAt(const R& r, const std::vector<size_t>& cols) const {
    Args out;
    out.reserve(cols.size());
    for (size_t c : cols) out.push_back(access_[c].write(r));
    return out;
  }
  Result<ExecResult> UpdateAt(Executor& ex, const R& r, const std::vector<size_t>& cols) const {
    auto sql = UpdateSql(cols);
    if (!sql.ok()) return sql.error();
    Args args = ValuesAt(r, cols);
    for (size_t k : KeyPositions()) args.push_back(access_[k].write(r));
    return ex.Exec(*sql, args);
  }
  std::vector<Access> access_;
};

}  // namespace tarni::utils::db
