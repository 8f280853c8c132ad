#pragma once
// The INI reader of every program.
//
// Text form: "[section]" lines, "key = value" lines, comment lines starting
// with ";" or "#", blank lines. Section and key names are case-sensitive and
// trimmed; values are trimmed, an inline comment (" ;" or " #" after a blank)
// is dropped, and a value wholly in double quotes, single quotes or backquotes
// loses its quotes (and keeps any ";" or "#" inside). Keys before the first
// section belong to the section named "" (kDefaultSection).
//
// Settings: LoadFiles overlays several files in order into one IniFile (a
// later file's key wins; sections merge; a missing optional file is skipped,
// a missing required file or a file that does not parse is an error). The
// typed getters take a default that is used when the key is missing or its
// value does not parse.
//
// Write-back: IniDocument keeps one file's lines as written (comments, blank
// lines, key order) so that one section can be changed and the file saved
// with everything else unchanged (RewriteSection).
//
//   config::IniFile ini;
//   std::string err = config::LoadFiles({{RootedPath("/opt/norvane/tarni3/zone/profile.ini"), true},
//                                        {RootedPath("/opt/norvane/tarni3/zone/config.ini"), false},
//                                        {"./config.ini", false}}, &ini);
//   if (err.empty()) err = ini.RequireSections({"log", "log.syslog", "db"});
//   if (!err.empty()) ... end start-up ...
//   int64_t level = ini.Section("log").Int("level", 7);
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/utils/status/status.h"

namespace tarni::utils::config {

inline constexpr const char* kDefaultSection = "";

// Strict value parsers: nullopt when the text does not parse.
// Booleans: 1 t T true TRUE True yes YES Yes y Y on ON On, and 0 f F false
// FALSE False no NO No n N off OFF Off.
std::optional<bool> ParseBool(std::string_view text);
// Signed 64-bit integer: decimal, hexadecimal after 0x, octal after a leading
// 0, an optional sign. Out of range does not parse.
std::optional<int64_t> ParseInt(std::string_view text);
// Unsigned 64-bit decimal integer.
std::optional<uint64_t> ParseUint(std::string_view text);
std::optional<double> ParseFloat(std::string_view text);
// A byte count with an optional one-letter suffix k, m, g, t or p (any case)
// meaning 1024 .. 1024^5: "10m" -> 10485760, "512" -> 512. Suffix anywhere
// but last, blanks, fractions, overflow: nullopt ("1kb", "1.5g", "10 m").
std::optional<uint64_t> ParseSize(std::string_view text);
// ParseSize with 0 for empty or unreadable text.
uint64_t ConfigGetSize(std::string_view text);
// Items separated by ",", blanks around items removed; empty text: no items.
std::vector<std::string> SplitList(std::string_view text);

// One section of the overlaid settings: keys in first-seen order.
class Section {
 public:
  Section() = default;
  explicit Section(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  bool Has(const std::string& key) const;
  // Raw (trimmed, unquoted) value; nullopt when the key is missing.
  std::optional<std::string> Get(const std::string& key) const;
  std::vector<std::string> Keys() const;

  // Typed getters: `def` when the key is missing, empty or does not parse.
  std::string String(const std::string& key, const std::string& def = "") const;
  int64_t Int(const std::string& key, int64_t def = 0) const;
  uint64_t Uint(const std::string& key, uint64_t def = 0) const;
  bool Bool(const std::string& key, bool def = false) const;
  double Float(const std::string& key, double def = 0) const;
  // Size form (ParseSize); `def` when missing or unreadable.
  uint64_t Size(const std::string& key, uint64_t def = 0) const;
  // List form; an unreadable item of an integer list counts as 0.
  std::vector<std::string> List(const std::string& key) const;
  std::vector<int64_t> IntList(const std::string& key) const;

  // Sets a value (a new key goes last).
  void Set(const std::string& key, std::string value);

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::string>> values_;
  std::map<std::string, size_t> index_;
};

class IniDocument;

// The overlaid settings of one or more files: sections in first-seen order.
class IniFile {
 public:
  bool HasSection(const std::string& name) const;
  // The section, or null.
  const config::Section* Find(const std::string& name) const;
  // The section, or an empty one when it is missing.
  const config::Section& Section(const std::string& name) const;
  // The section, created empty when missing.
  config::Section& MutableSection(const std::string& name);
  std::vector<std::string> SectionNames() const;

  // Ok when every named section is present, else kNotFound
  // "section \"<name>\" does not exist" for the first missing one.
  Status RequireSections(std::initializer_list<std::string_view> names) const;
  Status RequireSections(const std::vector<std::string>& names) const;

  // Puts the keys of `doc` over this file's keys.
  void Overlay(const IniDocument& doc);

 private:
  std::vector<config::Section> sections_;
  std::map<std::string, size_t> index_;
};

struct Source {
  std::string path;
  bool required = false;
};

// Loads and overlays `sources` in order into `out` (replacing its content).
// Errors: "<strerror>: <path>" for a missing required file (kNotFound) or an
// unreadable one (kIo), "<path>:<line>: <reason>" (kInvalidArgument) for a
// line that does not parse.
Status LoadFiles(const std::vector<Source>& sources, IniFile* out);
// Parses text (for tests and embedded defaults); `name` is used in errors.
Status LoadText(std::string_view text, const std::string& name, IniFile* out);

// One INI file as written, for changing values and saving it back.
class IniDocument {
 public:
  // Parses `text`; kInvalidArgument "<name>:<line>: <reason>" for a bad line.
  Status Parse(std::string_view text, const std::string& name);
  // Reads `path`; a missing file gives an empty document when
  // `missing_ok`, else an error.
  Status Read(const std::string& path, bool missing_ok);

  // Key/value pairs of every section, in file order (for the overlay).
  struct Entry {
    std::string section, key, value;
  };
  std::vector<Entry> Entries() const;
  std::vector<std::string> SectionNames() const;

  // Sets `key` in `section`: an existing key line keeps its place, its
  // indent and its comment after the value; a new key goes after the last
  // key line of the section; a new section goes at the end of the file. A
  // value that needs it is written in double quotes (or backquotes, or single
  // quotes, whichever it does not hold). Returns kInvalidArgument, with the
  // document unchanged, when the value cannot be read back as given (a line
  // break; every quote character in a value that needs quotes) or the key or
  // section name cannot be written (empty key, "=", "]", line breaks, blanks
  // at either end, a key starting with ";", "#" or "[").
  Status Set(const std::string& section, const std::string& key, const std::string& value);

  std::string Text() const;
  // Writes the text to `path` through a temporary file and a rename, with
  // the old file's permissions (0600 for a new file); a failure is kIo.
  Status Write(const std::string& path) const;

 private:
  struct Line {
    enum Kind { kOther, kSection, kKey } kind = kOther;
    std::string text;     // the line as written (without the newline)
    std::string section;  // section the line belongs to
    std::string key, value;
    std::string comment;  // a key line's inline comment with the blanks before it
  };
  std::vector<Line> lines_;
  bool trailing_newline_ = true;
  bool crlf_ = false;  // lines end in CR LF
};

// Loads the single file `path` (missing: empty), sets `values` in `section`
// keeping the file's comments and key order, and writes it back. A value
// that Set refuses is an error and the file is left as it was.
Status RewriteSection(const std::string& path, const std::string& section,
                      const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace tarni::utils::config
