/*
 * Reads INI text into typed settings, and changes single keys of a file while its other lines keep
 * their text. IniDocument::Parse turns text into Line records holding both the written line and
 * its parsed parts. Overlay copies those parts into an IniFile, whose sections parse a value anew
 * at each typed getter call; Set edits the Line records, and Text and Write join them again. Both
 * directions share one grammar: what ValidSectionName, ValidKey and FormatValue accept must read
 * back through Parse and CleanValue, so a change to one side needs its match on the other.
 */
#include "utils/utils/config/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tarni::utils::config {

namespace {

// Returns a view into the caller's text, so the result must not outlive it. Text made up of blanks
// gives an empty view. The set includes '\r', which is how the CR of a CR LF line drops out of
// parsed names and values; '\n' is left alone because Parse has already split on it.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\f' || s[b] == '\v')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\f' || s[e - 1] == '\v'))
    --e;
  return s.substr(b, e - b);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Value part of a key line: unquoted and without its inline comment, which
// goes to `comment` with the blanks before it (" ; note"), so that a
// rewritten line can keep it. Returns false when a quoted value is not
// closed or is followed by text.
bool CleanValue(std::string_view raw, std::string* out, std::string* comment) {
  comment->clear();
  std::string_view v = Trim(raw);
  if (!v.empty() && (v[0] == '"' || v[0] == '\'' || v[0] == '`')) {
    // Quoted text has no escapes: the next quote of the same kind closes the value, and the other
    // two kinds are plain characters inside it. For "a;b" ; c the value is a;b and the comment
    // keeps its leading blank.
    size_t close = v.find(v[0], 1);
    if (close == std::string_view::npos) return false;
    std::string_view rest = Trim(v.substr(close + 1));
    if (!rest.empty() && rest[0] != ';' && rest[0] != '#') return false;
    out->assign(v.substr(1, close - 1));
    if (!rest.empty()) comment->assign(v.substr(close + 1));
    return true;
  }
  // A marker starts a comment only after a blank, so a;b stays whole while "a  ; b" gives the
  // value a and the comment "  ; b". Starting at 1 leaves a value such as #fff intact, since its
  // marker has no character before it.
  for (size_t i = 1; i < v.size(); ++i) {
    if ((v[i] == ';' || v[i] == '#') && IsBlank(v[i - 1])) {
      size_t end = i;
      while (end > 0 && IsBlank(v[end - 1])) --end;
      comment->assign(v.substr(end));
      v = v.substr(0, end);
      break;
    }
  }
  out->assign(v);
  return true;
}

// "<strerror>: <path>"; kNotFound for a missing file, kIo otherwise.
Error FileError(int err_no, const std::string& path) {
  return Error::Make(err_no == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo,
                     std::string(std::strerror(err_no)) + ": " + path, err_no);
}

// Reads until end of file instead of asking for the size first. An empty result can mean an empty
// file or a failure, so callers must test err_no, which is 0 only on success.
std::string ReadWholeFile(const std::string& path, int* err_no) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err_no = errno;
    return {};
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again and the data
      // gathered so far is kept.
      if (errno == EINTR) continue;
      *err_no = errno;
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *err_no = 0;
  return data;
}

// True when the bare text could read back differently. This is wider than CleanValue strictly
// needs: a;b would survive bare but is quoted too, which spares this test from looking at the
// blanks before a marker. An empty value needs no quotes, as nothing after "=" reads back as
// empty.
bool NeedsQuotes(const std::string& v) {
  if (v.empty()) return false;
  if (Trim(v).size() != v.size()) return true;  // blanks at either end would be trimmed away
  if (v[0] == '"' || v[0] == '\'' || v[0] == '`') return true;
  return v.find_first_of(";#") != std::string::npos;
}

// The value as written after "key = ", so that it reads back unchanged; false
// when no form does (a line break, or every quote character when quotes are
// needed).
bool FormatValue(const std::string& v, std::string* out) {
  if (v.find_first_of("\n\r") != std::string::npos) return false;
  if (!NeedsQuotes(v)) {
    *out = v;
    return true;
  }
  // With no escapes in the format, the quote character must not occur in the value. For example, x
  // "y"; z holds double quotes and a marker, so it is written in backquotes.
  for (char q : {'"', '`', '\''}) {
    if (v.find(q) != std::string::npos) continue;
    *out = q + v + q;
    return true;
  }
  return false;
}

// A key that reads back as itself on a key line.
bool ValidKey(const std::string& k) {
  // Parse trims a key, ends it at the first "=" and looks at the first character to tell comments
  // and headers from key lines. Each test here rules out a key that one of those steps would
  // change or misread.
  if (k.empty() || Trim(k).size() != k.size()) return false;
  if (k[0] == ';' || k[0] == '#' || k[0] == '[') return false;
  return k.find_first_of("=\n\r") == std::string::npos;
}

// A section name that reads back as itself in a "[name]" line.
bool ValidSectionName(const std::string& s) {
  // The empty name passes, since it names the section of keys before the first header. "]" is
  // refused because Parse ends the name at the first one.
  if (Trim(s).size() != s.size()) return false;
  return s.find_first_of("]\n\r") == std::string::npos;
}

}  // namespace

// ---- value parsers ----

std::optional<bool> ParseBool(std::string_view t) {
  // Words are compared exactly, so tRUE or an empty value is neither true nor false and
  // Section::Bool falls back to its default.
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True", "yes", "YES", "Yes", "y", "Y", "on", "ON", "On"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False", "no", "NO", "No", "n", "N", "off", "OFF", "Off"};
  for (const char* w : kTrue)
    if (t == w) return true;
  for (const char* w : kFalse)
    if (t == w) return false;
  return std::nullopt;
}

std::optional<int64_t> ParseInt(std::string_view t) {
  if (t.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  int base = 10;
  // The length tests keep a lone 0 decimal and stop a bare 0x from counting as hexadecimal; it is
  // then tried as octal and fails on the x. So 0x10 is 16, 010 is 8, and 08 does not parse because
  // 8 is no octal digit.
  if (t.size() - i > 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (t.size() - i > 1 && t[i] == '0') {
    base = 8;
    i += 1;
  }
  std::string_view digits = t.substr(i);
  if (digits.empty()) return std::nullopt;
  uint64_t mag = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // from_chars stops quietly at the first character it can't use, so the end pointer is checked as
  // well: 12abc must fail and not give 12.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  if (neg) {
    // The negative range reaches one further than the positive one. A magnitude of 2^63 is
    // returned as INT64_MIN directly, because it does not fit int64_t and so can't be converted
    // and then negated.
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

std::optional<uint64_t> ParseUint(std::string_view t) {
  if (t.empty() || t[0] == '-' || t[0] == '+') return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view t) {
  // strtod would skip a leading blank by itself, so it is refused here to keep the parser strict.
  if (t.empty() || IsBlank(t[0])) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise.
  std::string s(t);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseSize(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string t(text);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const char kSuffixes[] = {'k', 'm', 'g', 't', 'p'};
  uint64_t unit = 1;
  std::string_view number = t;
  uint64_t u = 1024;
  // u grows by 1024 at each letter, so the order of kSuffixes fixes the units. For 10M, lowered to
  // 10m, k is not found, u becomes 1048576, m matches in last place and the result is 10 * 1048576
  // = 10485760. In 1kb the k is not last, so the text is refused.
  for (char s : kSuffixes) {
    size_t pos = t.find(s);
    if (pos != std::string::npos) {
      if (pos + 1 != t.size()) return std::nullopt;
      number = std::string_view(t).substr(0, pos);
      unit = u;
      break;
    }
    u *= 1024;
  }
  auto n = ParseUint(number);
  if (!n) return std::nullopt;
  // Dividing first finds the overflow before the product can wrap: 16383p still fits, while 16384p
  // would be exactly 2^64 and is refused.
  if (unit > 1 && *n > UINT64_MAX / unit) return std::nullopt;
  return *n * unit;
}

uint64_t ConfigGetSize(std::string_view text) { return ParseSize(text).value_or(0); }

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  // Without this test, blank text would give one empty item. Empty items between or after commas
  // are kept: "a,,b" gives three items and "a," gives two.
  if (Trim(text).empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    out.emplace_back(Trim(item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// ---- Section ----

bool Section::Has(const std::string& key) const { return index_.count(key) > 0; }

std::optional<std::string> Section::Get(const std::string& key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return values_[it->second].second;
}

std::vector<std::string> Section::Keys() const {
  std::vector<std::string> out;
  out.reserve(values_.size());
  for (const auto& kv : values_) out.push_back(kv.first);
  return out;
}

// Falls back to def only when the key is missing. A key present with an empty value gives the
// empty string, unlike the numeric and boolean getters, whose parsers reject empty text.
std::string Section::String(const std::string& key, const std::string& def) const {
  auto v = Get(key);
  return v ? *v : def;
}

int64_t Section::Int(const std::string& key, int64_t def) const {
  auto v = Get(key);
  if (!v) return def;
  return ParseInt(*v).value_or(def);
}

uint64_t Section::Uint(const std::string& key, uint64_t def) const {
  auto v = Get(key);
  if (!v) return def;
  return ParseUint(*v).value_or(def);
}

bool Section::Bool(const std::string& key, bool def) const {
  auto v = Get(key);
  if (!v) return def;
  return ParseBool(*v).value_or(def);
}

double Section::Float(const std::string& key, double def) const {
  auto v = Get(key);
  if (!v) return def;
  return ParseFloat(*v).value_or(def);
}

uint64_t Section::Size(const std::string& key, uint64_t def) const {
  auto v = Get(key);
  if (!v) return def;
  return ParseSize(*v).value_or(def);
}

std::vector<std::string> Section::List(const std::string& key) const {
  auto v = Get(key);
  return v ? SplitList(*v) : std::vector<std::string>{};
}

std::vector<int64_t> Section::IntList(const std::string& key) const {
  std::vector<int64_t> out;
  // Unreadable items become 0 and are not dropped, so positions match those of List: "1,x,3" gives
  // 1, 0, 3.
  for (const auto& item : List(key)) out.push_back(ParseInt(item).value_or(0));
  return out;
}

// index_ holds positions in values_, which stay valid because entries are appended or overwritten,
// never removed or reordered. Code that erases or sorts values_ must rebuild index_.
void Section::Set(const std::string& key, std::string value) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    values_[it->second].second = std::move(value);
    return;
  }
  index_[key] = values_.size();
  values_.emplace_back(key, std::move(value));
}

// ---- IniFile ----

bool IniFile::HasSection(const std::string& name) const { return index_.count(name) > 0; }

const Section* IniFile::Find(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &sections_[it->second];
}

const Section& IniFile::Section(const std::string& name) const {
  // One shared empty section serves every missing name, so callers can chain a getter and receive
  // its default without a null check.
  static const config::Section kEmpty;
  const config::Section* s = Find(name);
  return s ? *s : kEmpty;
}

// The reference points into sections_, and adding another section may move that storage. Use it
// before the next call that can create a section; pointers from Find have the same limit.
Section& IniFile::MutableSection(const std::string& name) {
  auto it = index_.find(name);
  if (it != index_.end()) return sections_[it->second];
  index_[name] = sections_.size();
  sections_.emplace_back(name);
  return sections_.back();
}

std::vector<std::string> IniFile::SectionNames() const {
  std::vector<std::string> out;
  for (const auto& s : sections_) out.push_back(s.name());
  return out;
}

Status IniFile::RequireSections(std::initializer_list<std::string_view> names) const {
  for (std::string_view n : names)
    if (!HasSection(std::string(n))) return Error::NotFound("section \"" + std::string(n) + "\" does not exist");
  return {};
}

Status IniFile::RequireSections(const std::vector<std::string>& names) const {
  for (const auto& n : names)
    if (!HasSection(n)) return Error::NotFound("section \"" + n + "\" does not exist");
  return {};
}

void IniFile::Overlay(const IniDocument& doc) {
  // Sections are created first so that a header without keys still counts for HasSection and
  // RequireSections. The entries then follow in file order, so the last of a repeated key wins,
  // both within one file and across files.
  for (const auto& name : doc.SectionNames()) MutableSection(name);
  for (auto& e : doc.Entries()) MutableSection(e.section).Set(e.key, std::move(e.value));
}

Status LoadFiles(const std::vector<Source>& sources, IniFile* out) {
  // Files are gathered in a local object and moved to `out` at the end, so an error in any source
  // leaves the caller's settings as they were.
  IniFile result;
  for (const auto& src : sources) {
    IniDocument doc;
    int err_no = 0;
    std::string text = ReadWholeFile(src.path, &err_no);
    if (err_no != 0) {
      if (err_no == ENOENT && !src.required) continue;
      return FileError(err_no, src.path);
    }
    if (Status st = doc.Parse(text, src.path); !st.ok()) return st;
    result.Overlay(doc);
  }
  *out = std::move(result);
  return {};
}

// Unlike LoadFiles, this adds to what `out` already holds: its sections stay and only the keys in
// the text are overwritten. A parse error leaves `out` untouched.
Status LoadText(std::string_view text, const std::string& name, IniFile* out) {
  IniDocument doc;
  if (Status st = doc.Parse(text, name); !st.ok()) return st;
  out->Overlay(doc);
  return {};
}

// ---- IniDocument ----

Status IniDocument::Parse(std::string_view text, const std::string& name) {
  lines_.clear();
  trailing_newline_ = text.empty() || text.back() == '\n';
  // A file whose first line ends in CR LF is written back with CR LF.
  size_t first_nl = text.find('\n');
  crlf_ = first_nl != std::string_view::npos && first_nl > 0 && text[first_nl - 1] == '\r';
  // A leading byte-order mark is not part of the first line.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string section = kDefaultSection;
  size_t pos = 0;
  int lineno = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lineno;
    Line line;
    line.text.assign(raw);
    // The CR is dropped here because Text adds the line ending again according to crlf_; keeping
    // it would double it in a CR LF file.
    if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
    std::string_view t = Trim(raw);
    auto fail = [&](const char* why) { return Error::Invalid(name + ":" + std::to_string(lineno) + ": " + why); };
    if (t.empty() || t[0] == ';' || t[0] == '#') {
      line.kind = Line::kOther;
    } else if (t[0] == '[') {
      size_t close = t.find(']');
      if (close == std::string_view::npos) return fail("unclosed section");
      std::string_view rest = Trim(t.substr(close + 1));
      if (!rest.empty() && rest[0] != ';' && rest[0] != '#') return fail("text after section name");
      section.assign(Trim(t.substr(1, close - 1)));
      line.kind = Line::kSection;
    } else {
      // Only the first "=" separates, so "a = b=c" gives key a and value b=c.
      size_t eq = t.find('=');
      if (eq == std::string_view::npos) return fail("key-value delimiter not found");
      std::string_view key = Trim(t.substr(0, eq));
      if (key.empty()) return fail("empty key name");
      std::string value;
      if (!CleanValue(t.substr(eq + 1), &value, &line.comment))
        return fail("unclosed or trailing text after quoted value");
      line.kind = Line::kKey;
      line.key.assign(key);
      line.value = std::move(value);
    }
    line.section = section;
    lines_.push_back(std::move(line));
  }
  return {};
}

Status IniDocument::Read(const std::string& path, bool missing_ok) {
  int err_no = 0;
  std::string text = ReadWholeFile(path, &err_no);
  if (err_no != 0) {
    if (err_no == ENOENT && missing_ok) {
      lines_.clear();
      trailing_newline_ = true;
      crlf_ = false;
      return {};
    }
    return FileError(err_no, path);
  }
  return Parse(text, path);
}

std::vector<IniDocument::Entry> IniDocument::Entries() const {
  std::vector<Entry> out;
  for (const auto& l : lines_)
    if (l.kind == Line::kKey) out.push_back({l.section, l.key, l.value});
  return out;
}

std::vector<std::string> IniDocument::SectionNames() const {
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    // Comments and blank lines do not bring a section into being, so a file that opens with
    // comments and then a header does not list the unnamed section.
    if (l.kind == Line::kOther) continue;
    bool seen = false;
    for (const auto& s : out) seen = seen || s == l.section;
    if (!seen) out.push_back(l.section);
  }
  return out;
}

Status IniDocument::Set(const std::string& section, const std::string& key, const std::string& value) {
  // All three checks come before any change to lines_, which is what leaves the document unchanged
  // on a refusal.
  if (!ValidSectionName(section)) return Error::Invalid("section name cannot be written: \"" + section + "\"");
  if (!ValidKey(key)) return Error::Invalid("key name cannot be written: \"" + key + "\"");
  std::string written;
  if (!FormatValue(value, &written)) return Error::Invalid("value of " + key + " cannot be written on one line");
  std::string text = key + " = " + written;
  // The last key line of this key wins when the file repeats it: change that one.
  for (size_t i = lines_.size(); i-- > 0;) {
    Line& l = lines_[i];
    if (l.kind == Line::kKey && l.section == section && l.key == key) {
      size_t indent = l.text.find_first_not_of(" \t");
      // An empty value before a kept comment is written as "" so that the
      // comment is not read as the value.
      if (written.empty() && !l.comment.empty()) text += "\"\"";
      // Rebuilds the line from its old indent, the new text and the stored comment with its
      // blanks. Setting level to 7 in "  level = 3  ; note" gives "  level = 7  ; note". Spacing
      // around "=" becomes one blank on each side.
      l.text = l.text.substr(0, indent == std::string::npos ? 0 : indent) + text + l.comment;
      l.value = value;
      return {};
    }
  }
  Line nl;
  nl.kind = Line::kKey;
  nl.text = text;
  nl.section = section;
  nl.key = key;
  nl.value = value;
  // After the section's last key line, else right after its header.
  size_t at = std::string::npos;
  // `at` ends on the section's last key line, even when the section appears in several places; a
  // header counts only while nothing has been found. Comments and blank lines after the last key
  // therefore stay below the new key, next to whatever follows them.
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& l = lines_[i];
    if (l.section != section) continue;
    if (l.kind == Line::kKey || (l.kind == Line::kSection && at == std::string::npos)) at = i;
  }
  if (at == std::string::npos && section == kDefaultSection) {
    // Keys of the unnamed section go before the first section header.
    size_t first_section = 0;
    while (first_section < lines_.size() && lines_[first_section].kind != Line::kSection) ++first_section;
    lines_.insert(lines_.begin() + static_cast<long>(first_section), std::move(nl));
    return {};
  }
  if (at == std::string::npos) {
    // Puts one blank line before the new header, unless the file is empty or already ends in a
    // blank line.
    if (!lines_.empty() && !Trim(lines_.back().text).empty()) {
      Line blank;
      blank.section = lines_.back().section;
      lines_.push_back(blank);
    }
    Line head;
    head.kind = Line::kSection;
    head.text = "[" + section + "]";
    head.section = section;
    lines_.push_back(std::move(head));
    lines_.push_back(std::move(nl));
    trailing_newline_ = true;
    return {};
  }
  lines_.insert(lines_.begin() + static_cast<long>(at + 1), std::move(nl));
  return {};
}

std::string IniDocument::Text() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i].text;
    // Lines between others always get a line ending, so a key appended to a file without a final
    // newline still starts on its own line. The last line gets one only when trailing_newline_
    // says so.
    if (i + 1 < lines_.size() || trailing_newline_) out += crlf_ ? "\r\n" : "\n";
  }
  return out;
}

Status IniDocument::Write(const std::string& path) const {
  // The old mode is applied again with fchmod after the open, because open masks its mode with the
  // umask and ignores it for a file that already exists.
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // The temporary file sits beside the target because rename can't cross file systems. The process
  // id keeps two programs that save the same file from writing into one temporary file.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return FileError(errno, tmp);
  ::fchmod(fd, mode);
  std::string text = Text();
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before close and unlink, as either may overwrite errno.
      Error err = FileError(errno, tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    // write may take only part of the text, so the loop goes on from the new offset until
    // everything is written.
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error err = FileError(errno, tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  // The new content was synced before this point, and rename swaps it in as one step, so a reader
  // opening `path` finds either the old text or the complete new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = FileError(errno, path);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

Status RewriteSection(const std::string& path, const std::string& section,
                      const std::vector<std::pair<std::string, std::string>>& values) {
  // Works on a copy in memory, and a missing file starts as an empty document, so the first save
  // creates it. A file that does not parse stops here and is not overwritten.
  IniDocument doc;
  if (Status st = doc.Read(path, true); !st.ok()) return st;
  // Nothing is written unless every value can be.
  for (const auto& kv : values)
    if (Status st = doc.Set(section, kv.first, kv.second); !st.ok()) return st;
  return doc.Write(path);
}

}  // namespace tarni::utils::config
