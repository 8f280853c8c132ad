/*
 * Builds the relative folder of an archived file from a comma-separated format of segment names,
 * and checks such a format ahead of use. Both functions split the format, look each name up in one
 * table and require levels that never fall from left to right. CheckSaveFormat judges the format
 * alone, while GetArchivedSaveFolder also needs the values and can stop at a level.
 */
#include "zone/service/archive_folder.h"

#include <vector>

namespace tarni::zone::service {

namespace {

struct Segment {
  const char* name;
  int level;
  std::string SaveFolderValues::*value;
};

// Level 1 is the company, 2 the workspace and 3 the user or package. Names of one level may follow
// each other in either order.
const Segment kSegments[] = {
    {"company_id", 1, &SaveFolderValues::company_id},     {"company_name", 1, &SaveFolderValues::company_name},
    {"workspace_id", 2, &SaveFolderValues::workspace_id}, {"workspace_name", 2, &SaveFolderValues::workspace_name},
    {"user_id", 3, &SaveFolderValues::user_id},           {"package_id", 3, &SaveFolderValues::package_id},
};

const Segment* Find(const std::string& name) {
  for (const auto& s : kSegments)
    if (name == s.name) return &s;
  return nullptr;
}

// Empty pieces are kept: "a,,b" gives three, and an empty text gives one. No segment has an empty
// name, so a stray comma is refused as unrecognised.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Keeps a value from adding a folder level or climbing out of one. An empty value passes here and
// is left to the caller.
bool OneComponent(const std::string& v) {
  if (v == "." || v == "..") return false;
  for (char c : v)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

utils::Error Invalid(std::string text) { return utils::Error::Invalid(std::move(text), 107); }

}  // namespace

// With company_id 7, workspace_id 12 and user_id 5, the format "company_id,workspace_id,user_id"
// gives "7/12/5", or "7/12" with a level_limit of 2.
utils::Result<std::string> GetArchivedSaveFolder(const std::string& save_format, int level_limit,
                                                 const SaveFolderValues& v) {
  std::string folder;
  int highest = 0;
  for (const auto& name : Split(save_format)) {
    const Segment* seg = Find(name);
    if (!seg) return Invalid("getArchivedSavePath: unrecognised segment in config [archive][save_format]: " + name);
    if (seg->level < highest)
      return Invalid("getArchivedSavePath: incorrect sequence for segment " + name + " (segStep: " +
                     std::to_string(seg->level) + " but currStep: " + std::to_string(highest) + ")");
    highest = seg->level;
    // A limit of zero or less means no limit. Names after the first one beyond the limit are not
    // looked at.
    if (level_limit > 0 && level_limit < highest) break;
    const std::string& value = v.*(seg->value);
    if (!OneComponent(value))
      return Invalid("getArchivedSavePath: the value of segment " + name + " is not one folder name");
    if (value.empty()) {
      // A missing company or workspace would shift the folders below it up a level, so it is an
      // error; an empty level 3 value is left out.
      if (seg->level < 3) return Invalid("getArchivedSavePath: the value of segment " + name + " is empty");
      continue;
    }
    if (!folder.empty()) folder += '/';
    folder += value;
  }
  return folder;
}

// Returns the message for the operator, or an empty string when the format is usable.
std::string CheckSaveFormat(const std::string& save_format) {
  // Every segment known and the levels never decreasing: a format that every
  // archive upload would refuse stops the start instead.
  int highest = 0;
  bool tree = false;
  for (const auto& name : Split(save_format)) {
    const Segment* seg = Find(name);
    if (!seg) return "[archive] save_format '" + save_format + "': unrecognised segment '" + name + "'";
    if (seg->level < highest)
      return "[archive] save_format '" + save_format + "': segment " + name + " (level " +
             std::to_string(seg->level) + ") comes after level " + std::to_string(highest);
    highest = seg->level;
    // Remembers whether a company or workspace was named: "user_id,package_id" passes the order
    // check but is refused below.
    tree |= seg->level < 3;
  }
  if (!tree) return "[archive] save_format '" + save_format + "' names no company or workspace segment";
  return {};
}

}  // namespace tarni::zone::service
