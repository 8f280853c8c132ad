/*
 * Tests and cuts the strings and numbers a client sends, before the routes use them in rows, paths
 * or calls to other services. The functions keep no state and do no I/O; a refused value gives
 * false or an empty string, and the route chooses the error to answer. The path checks share one
 * helper that compares whole parts between slashes, and the column checks count characters or
 * bytes according to the column.
 */
#include "transfer/api/client_checks.h"

#include <cstdint>

#include "transfer/models/package.h"

namespace tarni::transfer::api {

namespace {
// Compares whole parts, so ".." is found in "a/../b" but not in "a..b". The "<=" lets the empty
// part after a final "/" be visited too.
bool HasPart(std::string_view path, std::string_view part) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view p = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (p == part) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}
}  // namespace

bool ValidFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is needed because the literal contains a NUL, where a plain conversion would
  // stop.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool ValidRelativePath(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() == '/') return false;
  if (path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return false;
  return !HasPart(path, "..");
}

bool ValidFiles(const std::vector<msg::FileProfile>& files) {
  for (const auto& f : files)
    if (!ValidFileName(f.name) || !ValidRelativePath(f.path)) return false;
    // Only regular files carry data: a folder entry with a size would get
    // segments that no deletion ever reaches (deletions take regular files).
    else if (f.type != models::kFileTypeRegular && (f.size > 0 || f.origin_size > 0)) return false;
  return true;
}

bool FitsChars(std::string_view text, size_t max_chars) {
  size_t n = 0;
  for (unsigned char ch : text)
    if ((ch & 0xC0) != 0x80 && ++n > max_chars) return false;
  return true;
}

bool FilesFitColumns(const std::vector<msg::FileProfile>& files) {
  constexpr size_t kText = 65535;  // bytes of a TEXT column
  auto int32 = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
  for (const auto& f : files)
    if (!FitsChars(f.name, 255) || !FitsChars(f.digest, 255) || !FitsChars(f.digest_method, 32) ||
        f.path.size() > kText || f.abs_path.size() > kText || !int32(f.type) || !int32(f.mode) ||
        !int32(f.composition) || !int32(f.encryption_type) || f.encryption_block_size > INT32_MAX)
      return false;
  return true;
}

bool SumSizes(const std::vector<msg::FileProfile>& files, uint64_t* total) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t size = 0, origin = 0;
  for (const auto& f : files) {
    if (f.size >= kLimit || f.origin_size >= kLimit) return false;
    size += f.size;  // both below 2^63: no wrap before the test
    origin += f.origin_size;
    if (size >= kLimit || origin >= kLimit) return false;
  }
  *total = size;
  return true;
}

// Unlike ValidRelativePath, this refuses the empty path and accepts a leading "/".
bool ValidArchivePath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  return !HasPart(path, "..");
}

std::string UserOfToken(std::string_view token) {
  size_t u = token.find('_');
  // "u1_x_y" gives "u1"; "_x" and "x" both give "".
  if (u == std::string_view::npos || u == 0) return {};
  return std::string(token.substr(0, u));
}

std::string Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  size_t b = text.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(kBlanks);
  // Both positions are inclusive, hence the + 1: for "  ab " b is 2 and e is 3, so two characters
  // are kept.
  return std::string(text.substr(b, e - b + 1));
}

}  // namespace tarni::transfer::api
