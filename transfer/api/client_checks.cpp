#include "transfer/api/client_checks.h"

namespace tarni::transfer::api {

namespace {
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
  return true;
}

bool ValidArchivePath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  return !HasPart(path, "..");
}

std::string UserOfToken(std::string_view token) {
  size_t u = token.find('_');
  if (u == std::string_view::npos || u == 0) return {};
  return std::string(token.substr(0, u));
}

std::string Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  size_t b = text.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(kBlanks);
  return std::string(text.substr(b, e - b + 1));
}

}  // namespace tarni::transfer::api
