/*
 * Turns one table's column list into the pieces that record reads and writes need: cell positions
 * for a row, column positions for a statement, and the SQL text itself. Columns are handled as
 * indexes in declaration order, the same indexes Fields uses for its member accessors, so
 * AddColumn must run once for each accessor stored there. Reads resolve a row through Locate or
 * LocateAt before a member is assigned. Writes pick positions first, then pass the same list to
 * the SQL builder and to the value list, which keeps placeholders and arguments in step.
 */
#include "utils/utils/db/fields.h"

#include "utils/utils/db/internal.h"

namespace tarni::utils::db::detail {

namespace {
Error Invalid(std::string m) { return MakeError(ErrorKind::kInvalidArgument, 0, std::move(m)); }

// "`a`<suffix><sep>`b`<suffix>" over the chosen columns.
std::string NameList(const std::vector<Column>& all, const std::vector<size_t>& cols, std::string_view sep,
                     std::string_view suffix) {
  std::string out;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) out += sep;
    out += "`" + all[cols[i]].name + "`";
    out += suffix;
  }
  return out;
}
}  // namespace

// Linear scan with an exact, case-sensitive comparison; Positions turns the -1 into an error.
int FieldsBase::ColumnIndex(std::string_view name) const {
  const auto& cols = table_.columns();
  for (size_t i = 0; i < cols.size(); ++i)
    if (cols[i].name == name) return static_cast<int>(i);
  return -1;
}

void FieldsBase::AddColumn(std::string name, std::string type, ColumnFlag flags, std::optional<Default> def) {
  table_.Col(std::move(name), std::move(type), flags, std::move(def));
}

void FieldsBase::AddIndex(std::string name, std::vector<std::string> columns, bool unique) {
  if (unique)
    table_.Unique(std::move(name), std::move(columns));
  else
    table_.Index(std::move(name), std::move(columns));
}

Status FieldsBase::Locate(const Row& row, std::vector<size_t>& cells) const {
  const RowMeta* meta = row.meta();
  if (!meta) return Invalid("row of " + table_.name() + " has no column names");
  // Cell indexes below come from the name list, so unequal lengths could point past the row's last
  // cell.
  if (meta->columns.size() != row.size()) {
    return Invalid("row of " + table_.name() + " has " + std::to_string(row.size()) + " cells for " +
                   std::to_string(meta->columns.size()) + " column names");
  }
  const auto& cols = table_.columns();
  cells.resize(cols.size());
  for (size_t i = 0; i < cols.size(); ++i) {
    // A row selected with the table's own column list has each column at its
    // own position; look further only when it does not.
    if (i < meta->columns.size() && meta->columns[i] == cols[i].name) {
      cells[i] = i;
      continue;
    }
    int at = meta->Find(cols[i].name);
    if (at < 0) return Invalid("column " + table_.name() + "." + cols[i].name + " is not in the row");
    cells[i] = static_cast<size_t>(at);
  }
  return {};
}

Status FieldsBase::LocateAt(const Row& row, size_t first, std::vector<size_t>& cells) const {
  const auto& cols = table_.columns();
  // The first test guards the unsigned subtraction: with 3 cells and first = 5, 3 - 5 would wrap
  // to a huge number and pass as enough room.
  if (row.size() < first || row.size() - first < cols.size()) {
    return Invalid("row has " + std::to_string(row.size()) + " cells, " + table_.name() + " needs " +
                   std::to_string(cols.size()) + " from cell " + std::to_string(first));
  }
  const RowMeta* meta = row.meta();
  // Unlike Locate, a row without names is accepted and matched by position alone. With names,
  // equal lengths keep columns[first + i] in range below.
  if (meta && meta->columns.size() != row.size()) {
    return Invalid("row of " + table_.name() + " has " + std::to_string(row.size()) + " cells for " +
                   std::to_string(meta->columns.size()) + " column names");
  }
  cells.resize(cols.size());
  for (size_t i = 0; i < cols.size(); ++i) {
    if (meta && meta->columns[first + i] != cols[i].name) {
      return Invalid("cell " + std::to_string(first + i) + " is column " + meta->columns[first + i] + ", not " +
                     table_.name() + "." + cols[i].name);
    }
    cells[i] = first + i;
  }
  return {};
}

Result<std::vector<size_t>> FieldsBase::Positions(const std::vector<std::string>& columns) const {
  std::vector<size_t> out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    int i = ColumnIndex(c);
    if (i < 0) return Invalid("not a column of " + table_.name() + ": " + c);
    // Caller order and repeats are kept, since values are later written in this same order.
    out.push_back(static_cast<size_t>(i));
  }
  return out;
}

std::vector<size_t> FieldsBase::PositionsFlagged(unsigned flags, bool with) const {
  std::vector<size_t> out;
  const auto& cols = table_.columns();
  // With two flags given, true keeps a column that has either one, and false keeps only a column
  // that has neither.
  for (size_t i = 0; i < cols.size(); ++i)
    if (((cols[i].flags & flags) != 0) == with) out.push_back(i);
  return out;
}

std::vector<size_t> FieldsBase::InsertPositions() const { return PositionsFlagged(kAutoIncrement, false); }

std::vector<size_t> FieldsBase::UpdateAllPositions() const {
  return PositionsFlagged(kPrimaryKey | kAutoIncrement | kInsertOnly, false);
}

// Declaration order matters for a composite key: UpdateSql and Fields::UpdateAt each call this,
// and their WHERE placeholders and key values must match.
std::vector<size_t> FieldsBase::KeyPositions() const { return PositionsFlagged(kPrimaryKey, true); }

std::string FieldsBase::InsertSql(const std::vector<size_t>& cols, size_t rows) const {
  std::string sql = "INSERT INTO `" + table_.name() + "` (" + NameList(table_.columns(), cols, ",", "") + ") VALUES ";
  const std::string one = "(" + Placeholders(static_cast<int>(cols.size())) + ")";
  // The extra one per row leaves room for the separating comma.
  sql.reserve(sql.size() + rows * (one.size() + 1));
  for (size_t r = 0; r < rows; ++r) {
    if (r) sql += ',';
    sql += one;
  }
  return sql;
}

Result<std::string> FieldsBase::UpdateSql(const std::vector<size_t>& cols) const {
  // Both checks prevent malformed SQL: an empty SET list here, and a WHERE with no condition
  // below.
  if (cols.empty()) return Invalid("no columns of " + table_.name() + " to update");
  auto key = KeyPositions();
  if (key.empty()) return Invalid("table " + table_.name() + " has no primary key to update by");
  // SET placeholders come before the key's, so arguments must be the column values followed by the
  // key values.
  return "UPDATE `" + table_.name() + "` SET " + NameList(table_.columns(), cols, ",", "=?") + " WHERE " +
         NameList(table_.columns(), key, " AND ", "=?");
}

}  // namespace tarni::utils::db::detail
