#pragma once
// The pure checks of the client routes: the file records a client sends,
// archive paths and the user id inside a session token.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/transfer/records.h"

namespace tarni::transfer::api {


// A file name: not empty, not "." or "..", without "/", "\" or NUL.
bool ValidFileName(std::string_view name);
// A relative path inside the package: empty, or parts separated by "/"
// none of which is ".." ("." and empty parts are harmless), no leading "/",
// no "\" and no NUL.
bool ValidRelativePath(std::string_view path);
// Every file has a valid name and path, and only regular files (type 1)
// have a size. (A negative size does not decode
// into the unsigned sizes of the record, so it is refused before.)
bool ValidFiles(const std::vector<msg::FileProfile>& files);
// Lengths and ranges the stored rows hold: a text of at most `max_chars`
// characters (UTF-8 code points, as the columns count them).
bool FitsChars(std::string_view text, size_t max_chars);
// Every file's texts and numbers fit their columns (names and digests 255
// characters, digest methods 32, paths 65535 bytes, numbers 32 bits).
bool FilesFitColumns(const std::vector<msg::FileProfile>& files);
// The sum of the files' sizes in *total: false when a size or original
// size is 2^63 or more, or a sum would be (the stored sizes are signed 64-bit).
bool SumSizes(const std::vector<msg::FileProfile>& files, uint64_t* total);
// A path of the archive listing asked to be retrieved: not empty, no ".."
// part, no NUL.
bool ValidArchivePath(std::string_view path);
// The user id of a session token "<user id>_<random>": the part before the
// first "_"; "" when there is none.
std::string UserOfToken(std::string_view token);
// The text without leading and trailing blanks (space, tab, CR, LF, VT, FF).
std::string Trim(std::string_view text);

}  // namespace tarni::transfer::api
