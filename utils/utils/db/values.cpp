// Values, rows, query building, table descriptions and time conversions.
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "utils/utils/db/internal.h"

namespace tarni::utils::db {
namespace detail {

Error MakeError(ErrorKind kind, int code, std::string message) {
  return Error{kind, code, std::move(message)};
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (any month/day values
// are carried over, as the C library does for out-of-range fields).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Brings the month into 1..12 and moves whole years into y: month 14 becomes February of the
  // next year. Division truncates toward zero, so month 0 stays 0 here and the test below turns it
  // into December of the year before.
  y += (m - 1) / 12;
  m = (m - 1) % 12 + 1;
  if (m < 1) {
    m += 12;
    --y;
  }
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years: -1 gives era -1 and yoe 399,
  // so yoe stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since 1 March. The 153/5 fraction reproduces the running sum of month lengths: for April
  // the month term is 1, and (153 + 2) / 5 = 31, the days of March.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, so that
  // date comes out as 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, using the same March-based years and 400-year eras.
CivilTime CivilFromSeconds(int64_t secs) {
  // Rounds down, so that rem is never negative: -1 gives day -1 and rem 86399, which is 1969-12-31
  // 23:59:59.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: for doe 146096 it gives 145999 / 365 = 399, where 146000 would give year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month number counted from March as 0. Day 31 gives (155 + 2) / 153 = 1, April, and the next
  // line makes it the 1st.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  return CivilTime{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), static_cast<int>(rem / 3600),
                   static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60), 0};
}

// Leaves out c.micro, since the result counts whole seconds.
int64_t SecondsFromCivil(const CivilTime& c) {
  return DaysFromCivil(c.year, c.month, c.day) * 86400 + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 +
         c.second;
}

// The zone's offset east of UTC at `secs`. localtime_r reads the zone rules
// loaded once at start-up (below) and, unlike mktime, does not re-read the
// environment on every call.
int64_t LocalOffset(int64_t secs) {
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  // On failure the offset is 0, so the time is treated as UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// Loads the time-zone rules while the process is still single-threaded.
[[maybe_unused]] const bool kZoneLoaded = [] {
  // POSIX does not require localtime_r to load the zone rules itself, so LocalOffset depends on
  // this call. The constant exists only to run it during initialization.
  tzset();
  return true;
}();

}  // namespace

// Local time is found by shifting the instant by its offset and splitting the sum as if it were
// UTC. The micro field is 0 in both cases.
CivilTime ToCivil(TimePoint t, bool utc) {
  const int64_t secs = t.time_since_epoch().count();
  return CivilFromSeconds(utc ? secs : secs + LocalOffset(secs));
}

std::optional<TimePoint> FromCivil(const CivilTime& c, bool utc) {
  // Turns away dates such as 0000-00-00, which would otherwise be carried into a real but
  // unrelated day. A day past the end of a shorter month passes and is carried: 2023-02-31 becomes
  // 3 March.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31) return std::nullopt;
  const int64_t wall = SecondsFromCivil(c);
  if (utc) return TimePoint(std::chrono::seconds(wall));
  // The instant whose local wall clock reads `wall`: guess with the offset at
  // the wall time taken as UTC, then correct once with the offset at the
  // guess (enough across one zone change).
  int64_t secs = wall - LocalOffset(wall);
  // Example: the offset goes from +1h to +2h at 01:00 UTC and the wall clock reads 01:30. The
  // first guess uses +2h and lands on 23:30 UTC the day before, where the offset is +1h, so this
  // line gives 00:30 UTC.
  secs = wall - LocalOffset(secs);
  return TimePoint(std::chrono::seconds(secs));
}

// Accepts a date alone, or a date and time joined by a space or T, with an optional fraction and a
// final Z. Only the shape is checked here; FromCivil checks the month and day ranges.
std::optional<CivilTime> ParseCivil(std::string_view t) {
  CivilTime c;
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > t.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
      v = v * 10 + (t[i] - '0');
    }
    out = v;
    return true;
  };
  // The order matters: num checks its own bounds, but t[4] and t[7] may be read only after the
  // size test.
  if (!num(0, 4, c.year) || t.size() < 10 || t[4] != '-' || !num(5, 2, c.month) || t[7] != '-' ||
      !num(8, 2, c.day))
    return std::nullopt;
  if (t.size() == 10) return c;
  if (t.size() < 19 || (t[10] != ' ' && t[10] != 'T') || !num(11, 2, c.hour) || t[13] != ':' ||
      !num(14, 2, c.minute) || t[16] != ':' || !num(17, 2, c.second))
    return std::nullopt;
  size_t pos = 19;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    int digits = 0, micro = 0;
    while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) {
      // Digits past the sixth are skipped without rounding, which also keeps micro from
      // overflowing: .1234567 gives 123456.
      if (digits < 6) {
        micro = micro * 10 + (t[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    // Pads short fractions to microseconds, so .5 becomes 500000.
    for (; digits < 6; ++digits) micro *= 10;
    c.micro = micro;
  }
  if (pos < t.size() && t[pos] == 'Z') ++pos;
  if (pos != t.size()) return std::nullopt;
  return c;
}

std::string FormatCivil(const CivilTime& c) {
  char buf[48];
  // The fraction appears only when it is not zero, padded to six digits so that ParseCivil reads
  // the same value back: 500 is written as .000500.
  if (c.micro != 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second, c.micro);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
  }
  return buf;
}

}  // namespace detail

// ---------------------------------------------------------------- rows

int RowMeta::Find(std::string_view name) const {
  // The match is exact, including case, and the first of several columns with the same name wins.
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return static_cast<int>(i);
  }
  return -1;
}

namespace {
// Row::at returns a reference, so its answer for a missing cell has to be an object that outlives
// the call.
const Value kNullValue;
}

const Value& Row::at(size_t i) const { return i < cells_.size() ? cells_[i] : kNullValue; }

// Needs a cell for every column named in meta_, because the index found there is used on cells_
// directly.
const Value& Row::at(std::string_view column) const {
  if (!meta_) return kNullValue;
  int i = meta_->Find(column);
  return i < 0 ? kNullValue : cells_[static_cast<size_t>(i)];
}

// An instant (kTime) is written as its number of seconds, while a civil time is written as a date
// and time.
std::string Row::ToText(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return "";
    case Value::Type::kInt:
    case Value::Type::kTime:
      return std::to_string(v.int_value());
    case Value::Type::kUInt:
      return std::to_string(v.uint_value());
    case Value::Type::kDouble: {
      char buf[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same double.
      // It adds no terminator, so r.ptr marks the end.
      auto r = std::to_chars(buf, buf + sizeof buf, v.double_value());
      return std::string(buf, r.ptr);
    }
    case Value::Type::kText:
      return v.text();
    case Value::Type::kCivil:
      return detail::FormatCivil(v.civil());
  }
  return "";
}

int64_t Row::ToInt64(const Value& v) {
  switch (v.type()) {
    case Value::Type::kInt:
    case Value::Type::kTime:
      return v.int_value();
    case Value::Type::kUInt:
      return static_cast<int64_t>(v.uint_value());
    case Value::Type::kDouble:
      return static_cast<int64_t>(v.double_value());
    case Value::Type::kText: {
      int64_t out = 0;
      const std::string& s = v.text();
      // Reads the leading number and ignores what follows: "12abc" gives 12. Text that does not
      // start with a number, or one out of range, gives 0.
      auto r = std::from_chars(s.data(), s.data() + s.size(), out);
      return r.ec == std::errc() ? out : 0;
    }
    default:
      return 0;
  }
}

uint64_t Row::ToUInt64(const Value& v) {
  if (v.type() == Value::Type::kUInt) return v.uint_value();
  // Text is parsed as unsigned here instead of going through ToInt64, so that values above the
  // signed maximum, such as 18446744073709551615, survive.
  if (v.type() == Value::Type::kText) {
    uint64_t out = 0;
    const std::string& s = v.text();
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() ? out : 0;
  }
  return static_cast<uint64_t>(ToInt64(v));
}

double Row::ToDouble(const Value& v) {
  switch (v.type()) {
    case Value::Type::kDouble:
      return v.double_value();
    case Value::Type::kInt:
      return static_cast<double>(v.int_value());
    case Value::Type::kUInt:
      return static_cast<double>(v.uint_value());
    case Value::Type::kText: {
      double out = 0;
      const std::string& s = v.text();
      auto r = std::from_chars(s.data(), s.data() + s.size(), out);
      return r.ec == std::errc() ? out : 0;
    }
    default:
      return 0;
  }
}

std::optional<TimePoint> Row::ToTime(const Value& v) const {
  // Civil and text values carry no zone, so the result's utc flag decides how they are read; a row
  // without meta_ uses local time. A kTime value is already an instant and ignores the flag.
  bool utc = meta_ ? meta_->utc : false;
  switch (v.type()) {
    case Value::Type::kCivil:
      return detail::FromCivil(v.civil(), utc);
    case Value::Type::kText: {
      auto c = detail::ParseCivil(v.text());
      if (!c) return std::nullopt;
      return detail::FromCivil(*c, utc);
    }
    case Value::Type::kTime:
      return TimePoint(std::chrono::seconds(v.int_value()));
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------- executor helpers

Result<int64_t> Executor::QueryInt64(std::string_view sql, const Args& args) {
  auto rows = Query(sql, args);
  if (!rows.ok()) return rows.error();
  // No rows gives 0, which the caller cannot tell from a stored 0; QueryRow keeps the two apart.
  if (rows->empty()) return int64_t{0};
  return rows->front().Int64(size_t{0});
}

Result<std::optional<Row>> Executor::QueryRow(std::string_view sql, const Args& args) {
  auto rows = Query(sql, args);
  if (!rows.ok()) return rows.error();
  // Finding no row is a success with an empty optional, so callers test ok() first and then
  // whether a row is present.
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->front()));
}

// ---------------------------------------------------------------- query building

bool ValidIdentifier(std::string_view name) {
  // Identifiers cannot be bound as arguments and are pasted into the SQL between backticks, so
  // only ASCII-style names such as _a1 pass, and a backtick or space does not.
  if (name.empty() || name.size() > 64) return false;
  if (std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char ch : name) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return false;
  }
  return true;
}

// The condition goes into the SQL as it stands, so values belong in args. It needs one ? for each
// value, in the same order, because ArgsWith binds them by position.
Where& Where::And(std::string cond, std::initializer_list<Value> args) {
  conds_.push_back(std::move(cond));
  args_.insert(args_.end(), args.begin(), args.end());
  return *this;
}

std::string Where::Sql() const {
  if (conds_.empty()) return "";
  std::string out = " WHERE ";
  for (size_t i = 0; i < conds_.size(); ++i) {
    if (i) out += " AND ";
    // The parentheses keep an OR inside its own condition: (a=? OR b=?) AND (c=?).
    out += "(" + conds_[i] + ")";
  }
  return out;
}

// The page values come last because LIMIT and OFFSET follow the WHERE in the statement. Working on
// a copy leaves args_ usable for another query.
db::Args Where::ArgsWith(const Page& page) const {
  db::Args a = args_;
  page.AppendArgs(a);
  return a;
}

// Must use the same per_size test as AppendArgs, or placeholders and arguments would no longer
// match.
std::string Page::Sql() const { return per_size > 0 ? " LIMIT ? OFFSET ?" : ""; }

void Page::AppendArgs(db::Args& args) const {
  if (per_size <= 0) return;
  // Pages count from 1, and lower numbers mean the first page. Page 3 with 20 rows per page binds
  // LIMIT 20 and OFFSET 40.
  int64_t n = no < 1 ? 1 : no;
  args.emplace_back(per_size);
  args.emplace_back(per_size * (n - 1));
}

std::string Placeholders(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '?';
  }
  return out;
}

// ---------------------------------------------------------------- tables

Default Default::Text(std::string_view s) {
  // Quotes and backslashes would need engine-specific escaping; a default
  // holding them is left empty, which Table::Validate refuses.
  Default d;
  if (s.find('\'') != std::string_view::npos || s.find('\\') != std::string_view::npos) return d;
  d.sql = "'" + std::string(s) + "'";
  return d;
}

Table& Table::Col(std::string name, std::string type, ColumnFlag flags, std::optional<Default> def) {
  Column c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.flags = flags;
  // Unset means no default, while set but empty marks one that Default::Text refused; Validate
  // relies on this difference.
  if (def) c.default_sql = def->sql;
  columns_.push_back(std::move(c));
  return *this;
}

// Columns are not looked up until Validate, so an index may be declared before the columns it
// names.
Table& Table::Index(std::string name, std::vector<std::string> columns) {
  indexes_.push_back(IndexDef{std::move(name), std::move(columns), false});
  return *this;
}

Table& Table::Unique(std::string name, std::vector<std::string> columns) {
  indexes_.push_back(IndexDef{std::move(name), std::move(columns), true});
  return *this;
}

// The prefix is written without quotes: for columns id and name, prefix a gives a.`id`,a.`name`.
std::string Table::ColumnList(std::string_view prefix) const {
  std::string out;
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i) out += ',';
    if (!prefix.empty()) {
      out += prefix;
      out += '.';
    }
    out += "`" + columns_[i].name + "`";
  }
  return out;
}

std::string Table::SelectSql() const { return "SELECT " + ColumnList() + " FROM `" + name_ + "`"; }

// Lists every column in declaration order, auto-increment ones included, so the arguments must
// cover them all in that order.
std::string Table::InsertSql() const {
  return "INSERT INTO `" + name_ + "` (" + ColumnList() + ") VALUES (" +
         Placeholders(static_cast<int>(columns_.size())) + ")";
}

// Returns the statement without a WHERE; the caller has to append one, or every row is updated.
// Columns a and b of table t give UPDATE `t` SET `a`=?,`b`=?.
Result<std::string> Table::UpdateSql(const std::vector<std::string>& columns) const {
  if (columns.empty()) return detail::MakeError(ErrorKind::kInvalidArgument, 0, "no columns to update");
  std::string out = "UPDATE `" + name_ + "` SET ";
  for (size_t i = 0; i < columns.size(); ++i) {
    bool known = false;
    for (const Column& c : columns_) known = known || c.name == columns[i];
    // Being known is not enough, since the table itself may not have been through Validate.
    if (!known || !ValidIdentifier(columns[i])) {
      return detail::MakeError(ErrorKind::kInvalidArgument, 0, "not a column of " + name_ + ": " + columns[i]);
    }
    if (i) out += ',';
    out += "`" + columns[i] + "`=?";
  }
  return out;
}

std::string Table::UpdateAllSql() const {
  std::vector<std::string> cols;
  for (const Column& c : columns_) {
    if (!(c.flags & kPrimaryKey)) cols.push_back(c.name);
  }
  auto r = UpdateSql(cols);
  // Empty when there is nothing to set, as in a table made only of key columns. As with UpdateSql,
  // the text has no WHERE.
  return r.ok() ? *r : std::string();
}

namespace {

// Accepted column types: the portable subset both engines understand.
bool ValidType(std::string_view t) {
  std::string u;
  for (char ch : t) u += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string_view s = u;
  // Strips the suffix only when something stands before it, so INT UNSIGNED is checked as INT.
  if (s.size() > 9 && s.substr(s.size() - 9) == " UNSIGNED") s.remove_suffix(9);
  // Matches a base name followed by nargs numbers in parentheses: DECIMAL(10,2) leaves 10,2, and
  // one comma makes two arguments. With optional set, the bare name passes too, so TINYINT is
  // accepted but VARCHAR needs its length.
  auto with_args = [&](std::string_view base, int nargs, bool optional) {
    if (s.substr(0, base.size()) != base) return false;
    std::string_view rest = s.substr(base.size());
    if (rest.empty()) return optional;
    if (rest.front() != '(' || rest.back() != ')') return false;
    rest = rest.substr(1, rest.size() - 2);
    int args = 1;
    if (rest.empty()) return false;
    for (char ch : rest) {
      if (ch == ',') {
        ++args;
      } else if (!std::isdigit(static_cast<unsigned char>(ch))) {
        return false;
      }
    }
    // The count alone would let (,2) pass as two arguments, so commas at either end are refused.
    return args == nargs && rest.front() != ',' && rest.back() != ',';
  };
  static const char* kPlain[] = {"TEXT", "MEDIUMTEXT", "LONGTEXT", "BLOB", "MEDIUMBLOB", "LONGBLOB",
                                 "SMALLINT", "INT", "INTEGER", "BIGINT", "DOUBLE", "FLOAT",
                                 "DATETIME", "DATE", "NUMERIC"};
  for (const char* p : kPlain) {
    if (s == p) return true;
  }
  return with_args("VARCHAR", 1, false) || with_args("CHAR", 1, false) || with_args("TINYINT", 1, true) ||
         with_args("DECIMAL", 2, false);
}

}  // namespace

// Stops at the first problem. The table name is checked first because the later messages include
// it.
Status Table::Validate() const {
  auto bad = [](std::string m) { return Status(detail::MakeError(ErrorKind::kInvalidArgument, 0, std::move(m))); };
  if (!ValidIdentifier(name_)) return bad("invalid table name");
  if (columns_.empty()) return bad("table " + name_ + " has no columns");
  for (size_t i = 0; i < columns_.size(); ++i) {
    const Column& c = columns_[i];
    if (!ValidIdentifier(c.name)) return bad("invalid column name in table " + name_);
    if (!ValidType(c.type)) return bad("unsupported type of column " + name_ + "." + c.name);
    if (c.default_sql && c.default_sql->empty()) return bad("invalid default of column " + name_ + "." + c.name);
    // Compares only with earlier columns, which covers each pair once.
    for (size_t j = 0; j < i; ++j) {
      if (columns_[j].name == c.name) return bad("duplicate column " + name_ + "." + c.name);
    }
  }
  for (const IndexDef& ix : indexes_) {
    if (!ValidIdentifier(ix.name)) return bad("invalid index name in table " + name_);
    if (ix.columns.empty()) return bad("index " + ix.name + " has no columns");
    // An index may use only columns of this table, whose names the loop above has already checked.
    for (const std::string& col : ix.columns) {
      bool found = false;
      for (const Column& c : columns_) found = found || c.name == col;
      if (!found) return bad("index " + ix.name + " names unknown column " + col);
    }
  }
  return Status();
}

}  // namespace tarni::utils::db
