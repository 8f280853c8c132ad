/*
 * Resolves ".", ".." and surplus slashes by text alone and builds paths that stay below a root.
 * SplitElements feeds the other functions with views into the caller's text, which must outlive
 * them. Clean keeps or drops a ".." that climbs too far, while CleanRelative refuses it. JoinUnder
 * relies on that refusal, then appends element by element to the cleaned root and consults the
 * file system only when links are refused.
 */
#include "utils/utils/path/path.h"

#include <sys/stat.h>

#include <vector>

namespace tarni::utils::path {

namespace {

std::vector<std::string_view> SplitElements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    // After the last element j equals the size, so i becomes size + 1 and the loop ends.
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string Clean(std::string_view path) {
  bool abs = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  for (auto e : SplitElements(path)) {
    if (e == ".") continue;
    if (e == "..") {
      // A kept ".." cannot be cancelled by the next one: "a/../../b" drops a, keeps the second
      // ".." and gives "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!abs) {
        kept.push_back(e);
      }
      continue;
    }
    kept.push_back(e);
  }
  std::string out = abs ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  if (out.empty()) out = ".";
  return out;
}

Result<std::string> CleanRelative(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return Error::Invalid("path holds a NUL byte");
  // ".." is resolved against the path alone: one that climbs above its
  // start would leave the root.
  std::vector<std::string_view> kept;
  for (auto e : SplitElements(rel)) {
    if (e == ".") continue;
    if (e == "..") {
      if (kept.empty()) return Error::Invalid("path leads outside its root: " + std::string(rel));
      kept.pop_back();
      continue;
    }
    kept.push_back(e);
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out;
}

bool Inside(std::string_view dir, std::string_view p, bool strictly) {
  const std::string d = Clean(dir), q = Clean(p);
  if (q == d) return !strictly;
  // "/" already ends in the separator, so the general test below would look at the 'a' of "/a" and
  // miss the slash.
  if (d == "/") return q.size() > 1 && q.front() == '/';
  if (d == ".") return q.front() != '/' && q != ".." && q.compare(0, 3, "../") != 0;
  // The character after the prefix must be a slash: for "/a/b" and "/a/bc" it is 'c', so the
  // answer is no.
  return q.size() > d.size() && q.compare(0, d.size(), d) == 0 && q[d.size()] == '/';
}

Result<std::string> JoinUnder(const std::string& root, std::string_view rel, bool allow_root, Links links) {
  auto clean = CleanRelative(rel);
  if (!clean.ok()) return clean.error();
  if (clean->empty() && !allow_root) return Error::Invalid("path names no entry below its root: " + std::string(rel));
  std::string out = Clean(root);
  for (auto e : SplitElements(*clean)) {
    if (out != "/") out += '/';
    out += e;
    struct stat st;
    // lstat examines the element itself, not its target. Where it fails, as for an entry not yet
    // created, the path goes on.
    if (links == Links::kRefused && ::lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return Error::Invalid("path passes through a symbolic link: " + out);
  }
  return out;
}

}  // namespace tarni::utils::path
