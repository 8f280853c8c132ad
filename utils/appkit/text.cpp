// Text helpers.
#include <vector>

#include "utils/appkit/appkit.h"

namespace tarni::appkit {

namespace {

// Byte length of the UTF-8 character starting at s[i]; 1 for a stray byte.
size_t CharLen(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A continuation
  // byte or 0xFF matches no pattern and counts as one.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) return 1;
  // A broken sequence is stepped through byte by byte: E2 41 counts as two characters, so the 'A'
  // is not swallowed.
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
  return n;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsLabelChar(char c) { return IsAlnum(c) || c == '_' || c == '-'; }

}  // namespace

size_t Len(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += CharLen(text, i)) ++n;
  return n;
}

// Positions count characters, not bytes, and end is exclusive. For "héllo" starts is
// {0,1,3,4,5,6}, so (1, 3) cuts bytes 1 to 3 and gives "él".
std::string Substring(std::string_view text, int64_t start, int64_t end) {
  std::vector<size_t> starts;  // byte offset of each character, then the end
  for (size_t i = 0; i < text.size(); i += CharLen(text, i)) starts.push_back(i);
  starts.push_back(text.size());
  int64_t len = static_cast<int64_t>(starts.size()) - 1;
  // Positions out of range give an empty text; they are not clamped to the length.
  if (start < 0 || end > len || start > end) return {};
  size_t b = starts[static_cast<size_t>(start)], e = starts[static_cast<size_t>(end)];
  return std::string(text.substr(b, e - b));
}

// Removes one slash at most: "a//" becomes "a/", and "/" becomes empty.
std::string DelSlash(std::string_view text) {
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::string NvlStr(const std::string* text) { return text ? *text : std::string(); }
std::string NvlStr(const std::optional<std::string>& text) { return text.value_or(std::string()); }

bool IsEmail(std::string_view s) {
  size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  for (size_t i = 0; i < at; ++i)
    if (!IsAlnum(s[i]) && s[i] != '.' && s[i] != '_' && s[i] != '-') return false;
  std::string_view domain = s.substr(at + 1);
  // label ("." label)+ : at least two labels, none empty, no second "@".
  size_t labels = 0, start = 0;
  for (;;) {
    size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    for (char c : label)
      if (!IsLabelChar(c)) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

// Every character must be an ASCII letter, a digit or one of kMarks. Blanks, quotes and '-' are
// not in the set, so "a-b" is refused.
bool IsLetterNumber(std::string_view s) {
  static const std::string_view kMarks = "~!@#%&_<>,/|{}\\.+$*()^?[]";
  if (s.empty()) return false;
  for (char c : s)
    if (!IsAlnum(c) && kMarks.find(c) == std::string_view::npos) return false;
  return true;
}

}  // namespace tarni::appkit
