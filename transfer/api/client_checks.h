#pragma once
// The pure checks of the client routes: the file records a client sends,
// archive paths and the user id inside a session token.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utils/json/json.h"

namespace tarni::transfer::api {

// A file as a client describes it. Sizes are signed here so that a negative
// size is seen and refused instead of failing somewhere later.
struct ClientFile {
  std::string name;
  int64_t size = 0;
  int64_t type = 0;
  std::string path, abs_path;
  int64_t mode = 0;
  int64_t composition = 0;
  int64_t origin_size = 0;
  int64_t encryption_type = 0;
  int64_t encryption_block_size = 0;
  std::string digest_method, digest;
  TARNI_JSON(s, f) {
    f("name", s.name);
    f("size", s.size);
    f("type", s.type);
    f("path", s.path);
    f("abs_path", s.abs_path);
    f("mode", s.mode);
    f("composition", s.composition);
    f("origin_size", s.origin_size);
    f("encryption_type", s.encryption_type);
    f("encryption_block_size", s.encryption_block_size);
    f("digest_method", s.digest_method);
    f("digest", s.digest);
  }
};

// A file name: not empty, not "." or "..", without "/", "\" or NUL.
bool ValidFileName(std::string_view name);
// A relative path inside the package: empty, or parts separated by "/"
// none of which is ".." ("." and empty parts are harmless), no leading "/",
// no "\" and no NUL.
bool ValidRelativePath(std::string_view path);
// Every file has a valid name and path and no negative size.
bool ValidFiles(const std::vector<ClientFile>& files);
// A path of the archive listing asked to be retrieved: not empty, no ".."
// part, no NUL.
bool ValidArchivePath(std::string_view path);
// The user id of a session token "<user id>_<random>": the part before the
// first "_"; "" when there is none.
std::string UserOfToken(std::string_view token);
// The text without leading and trailing blanks (space, tab, CR, LF, VT, FF).
std::string Trim(std::string_view text);

}  // namespace tarni::transfer::api
