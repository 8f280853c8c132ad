/*
 * Exercises the settings library from single values up to files on disk. The parser tests call the
 * value functions directly, the text and overlay tests go through LoadText and LoadFiles into an
 * IniFile and read it back by section, and the write-back tests edit an IniDocument or a real
 * file. Most write-back cases compare the exact text and then load it again, because an edit must
 * both keep the surrounding text and be readable by the same library. Tests that need files work
 * in a temporary folder of their own.
 */
#include "utils/utils/config/ini.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "utils/testing/test_env.h"

namespace tarni::utils::config {
namespace {

// The error text of a status, "" when ok.
std::string Msg(const Status& s) { return s.ok() ? "" : s.error().message; }

// The stream is a temporary, so it is flushed and closed at the end of the statement and the code
// under test sees the whole text. Binary mode keeps line ends as given.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Reads the bytes unchanged, so exact comparisons also cover line ends. A file that cannot be
// opened gives an empty string, which then fails the comparison with the expected text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lower case, upper case and a leading capital are accepted, but not other mixtures such as
// "tRUE". The parser doesn't trim: " true" is refused, so callers must pass text without outer
// spaces.
TEST(IniParsers, Booleans) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True", "yes", "YES", "Yes", "y", "Y", "on", "ON", "On"})
    EXPECT_EQ(ParseBool(t), std::optional<bool>(true)) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False", "no", "NO", "No", "n", "N", "off", "OFF", "Off"})
    EXPECT_EQ(ParseBool(f), std::optional<bool>(false)) << f;
  for (const char* bad : {"", "2", "tRUE", "enabled", " true"}) EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
}

// The prefix picks the base: "0x1F" is 16 + 15 = 31 and "010" is octal 8, which is why "08" fails,
// 8 not being an octal digit. Both 64-bit limits are accepted, and one above the maximum gives no
// value instead of wrapping.
TEST(IniParsers, Integers) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {{"42", 42},
               {"-7", -7},
               {"+3", 3},
               {"0x1F", 31},
               {"010", 8},
               {"0", 0},
               {"9223372036854775807", INT64_MAX},
               {"-9223372036854775808", INT64_MIN},
               {"9223372036854775808", std::nullopt},
               {"", std::nullopt},
               {"12a", std::nullopt},
               {"08", std::nullopt},
               {"1.5", std::nullopt},
               {"0x", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.text), c.want) << c.text;
}

// Suffixes are powers of 1024 in either case: "10m" is 10 * 1048576 = 10485760. Unreadable text
// gives 0, so at this level a caller can't tell a bad size from a real zero.
TEST(IniParsers, Sizes) {
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {{"10m", 10485760ull},
               {"1G", 1073741824ull},
               {"512", 512},
               {"2k", 2048},
               {"3t", 3ull << 40},
               {"1p", 1ull << 50},
               {"1P", 1ull << 50},
               {"1kb", 0},
               {"1.5g", 0},
               {"10 m", 0},
               {"", 0},
               {"m", 0},
               {"-1k", 0},
               {"99999999p", 0}};  // overflows 64 bits
  for (const auto& c : cases) EXPECT_EQ(ConfigGetSize(c.text), c.want) << c.text;
}

TEST(IniParsers, Lists) {
  EXPECT_EQ(SplitList(" a , b,c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SplitList("  ").empty());
  IniFile ini;
  ASSERT_EQ(Msg(LoadText("[s]\nports = 1, x, 3\n", "t", &ini)), "");
  // An unreadable item becomes 0 instead of being dropped, so the items after it keep their
  // positions.
  EXPECT_EQ(ini.Section("s").IntList("ports"), (std::vector<int64_t>{1, 0, 3}));
}

// One text covers the reading rules together. A "#" inside a word, as in x#y, belongs to the
// value, while " ;" after a bare value starts a comment. Quotes keep comment signs and outer
// spaces, and the quotes themselves are removed.
TEST(IniText, ValuesCommentsAndQuotes) {
  IniFile ini;
  ASSERT_EQ(Msg(LoadText("top = 1\n"
                     "; comment\n# other comment\n\n"
                     "[a]\n"
                     "  plain =  some value  \n"
                     "inline = 5 ; the count\n"
                     "hash = x#y\n"
                     "quoted = \"keep ; this # too\"  ; comment\n"
                     "single = ' padded '\n"
                     "empty =\n"
                     "url = redis://:pw@127.0.0.1:6379/0\n"
                     "[ b ]\n"
                     "Key = upper\n"
                     "key = lower\n",
                     "t", &ini)),
            "");
  // Keys ahead of the first section header are filed under the default section.
  EXPECT_EQ(ini.Section(kDefaultSection).String("top"), "1");
  const Section& a = ini.Section("a");
  EXPECT_EQ(a.String("plain"), "some value");
  EXPECT_EQ(a.Int("inline", 0), 5);
  EXPECT_EQ(a.String("hash"), "x#y");
  EXPECT_EQ(a.String("quoted"), "keep ; this # too");
  EXPECT_EQ(a.String("single"), " padded ");
  EXPECT_TRUE(a.Has("empty"));
  // A key that is present but empty counts as set, so the caller's default isn't used for text.
  // Numbers differ: an empty integer takes its default, as the next test shows.
  EXPECT_EQ(a.String("empty", "dflt"), "");
  EXPECT_EQ(a.String("url"), "redis://:pw@127.0.0.1:6379/0");
  // Names are case-sensitive.
  EXPECT_EQ(ini.Section("b").String("Key"), "upper");
  EXPECT_EQ(ini.Section("b").String("key"), "lower");
  // Keys come back in file order, not sorted.
  EXPECT_EQ(a.Keys(), (std::vector<std::string>{"plain", "inline", "hash", "quoted", "single", "empty", "url"}));
}

TEST(IniText, BadValueTakesItsDefault) {
  IniFile ini;
  ASSERT_EQ(Msg(LoadText("[log]\nlevel = verbose\n[g]\nflag = maybe\nempty_int =\nsize = 1.5g\nratio = x\n", "t", &ini)), "");
  EXPECT_EQ(ini.Section("log").Int("level", 7), 7);
  // The same bad flag is read with both defaults, which shows that the result comes from the
  // default and not from a fixed fallback.
  EXPECT_TRUE(ini.Section("g").Bool("flag", true));
  EXPECT_FALSE(ini.Section("g").Bool("flag", false));
  EXPECT_EQ(ini.Section("g").Int("empty_int", 15), 15);
  // The bare size parser gives 0 for "1.5g"; the section getter turns that failure into the
  // caller's default.
  EXPECT_EQ(ini.Section("g").Size("size", 100), 100u);
  EXPECT_EQ(ini.Section("g").Float("ratio", 0.5), 0.5);
  // Asking for an absent section is no error here: it behaves like an empty one, so getters return
  // their defaults. RequireSections is the call that refuses it.
  EXPECT_EQ(ini.Section("missing").Int("x", 3), 3);
}

// Messages start with the name passed to LoadText and a line number counted from 1, so an error in
// the second line reads "f.ini:2:".
TEST(IniText, SyntaxErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {{"[a]\nno delimiter here\n", "f.ini:2: key-value delimiter not found"},
               {"[a\n", "f.ini:1: unclosed section"},
               {"[a]\n= v\n", "f.ini:2: empty key name"},
               {"[a]\nk = \"open\n", "f.ini:2: unclosed or trailing text after quoted value"}};
  for (const auto& c : cases) {
    IniFile ini;
    EXPECT_EQ(Msg(LoadText(c.text, "f.ini", &ini)), c.want);
  }
}

// Files are merged key by key in list order. The second file replaces mode but leaves zone_auth
// and the [log] section of the first in force, so a later file needs to hold just its differences.
TEST(IniOverlay, LaterFileWinsAndMissingOptionalIsSkipped) {
  tarni::testing::TempDir dir;
  std::string profile = dir.path() + "/profile.ini", config = dir.path() + "/config.ini",
              local = dir.path() + "/local.ini";
  WriteFile(profile, "[global]\nmode = express\nzone_auth = true\n[log]\nlevel = 7\n");
  WriteFile(config, "[global]\nmode = enterprise\n[extra]\nk = v\n");
  IniFile ini;
  ASSERT_EQ(Msg(LoadFiles({{profile, true}, {config, false}, {dir.path() + "/absent.ini", false}}, &ini)), "");
  EXPECT_EQ(ini.Section("global").String("mode"), "enterprise");
  EXPECT_TRUE(ini.Section("global").Bool("zone_auth", false));
  EXPECT_EQ(ini.Section("log").Int("level", 0), 7);
  EXPECT_EQ(ini.Section("extra").String("k"), "v");
  // Sections keep the order of their first appearance; [global] doesn't move when the second file
  // repeats it.
  EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"global", "log", "extra"}));

  // A third file overrides the second.
  WriteFile(local, "[global]\nmode = saas\n");
  ASSERT_EQ(Msg(LoadFiles({{profile, true}, {config, false}, {local, false}}, &ini)), "");
  EXPECT_EQ(ini.Section("global").String("mode"), "saas");
}

// The flag beside a path decides only whether absence is an error. An optional file that exists
// but can't be parsed still fails the load, so a typing error in it isn't silently ignored.
TEST(IniOverlay, MissingRequiredFileAndBadFileAreErrors) {
  tarni::testing::TempDir dir;
  IniFile ini;
  std::string absent = dir.path() + "/profile.ini";
  EXPECT_EQ(Msg(LoadFiles({{absent, true}}, &ini)), "No such file or directory: " + absent);
  std::string bad = dir.path() + "/bad.ini";
  WriteFile(bad, "[a]\ngarbage\n");
  EXPECT_EQ(Msg(LoadFiles({{bad, false}}, &ini)), bad + ":2: key-value delimiter not found");
}

TEST(IniOverlay, RequiredSections) {
  IniFile ini;
  ASSERT_EQ(Msg(LoadText("[log]\n[log.syslog]\n[db]\nsource = x\n", "t", &ini)), "");
  EXPECT_EQ(Msg(ini.RequireSections({"log", "log.syslog", "db"})), "");
  // An empty section counts as present; an absent one is refused by name.
  EXPECT_EQ(Msg(ini.RequireSections({"log", "cron.reindex_archived_files"})),
            "section \"cron.reindex_archived_files\" does not exist");
  // The explicit vector avoids leaving a one-element braced list to overload resolution.
  EXPECT_EQ(Msg(ini.RequireSections(std::vector<std::string>{"api"})), "section \"api\" does not exist");
}

// Rewriting edits the text in place. The value of node_id changes behind its original indentation,
// and the new password goes after the last line of its section, ahead of the blank line that
// separates the next one. Comments and the other sections stay as they were.
TEST(IniWriteBack, RewriteSectionKeepsCommentsAndOrder) {
  tarni::testing::TempDir dir;
  std::string path = dir.path() + "/config.ini";
  const std::string before =
      "; node settings\n"
      "[log]\n"
      "level = 6 ; info\n"
      "\n"
      "# the account given by the zone\n"
      "[account]\n"
      "   node_id = \n"
      "; keep me\n"
      "other = 1\n"
      "\n"
      "[ubex]\n"
      "port = 9000\n";
  WriteFile(path, before);
  ::chmod(path.c_str(), 0640);
  // The password contains ";" and "#", so it must be written in quotes; bare, the part from " #1"
  // on would be read as a comment.
  ASSERT_EQ(Msg(RewriteSection(path, "account", {{"node_id", "n-42"}, {"password", "p;w #1"}})), "");
  const std::string after =
      "; node settings\n"
      "[log]\n"
      "level = 6 ; info\n"
      "\n"
      "# the account given by the zone\n"
      "[account]\n"
      "   node_id = n-42\n"
      "; keep me\n"
      "other = 1\n"
      "password = \"p;w #1\"\n"
      "\n"
      "[ubex]\n"
      "port = 9000\n";
  EXPECT_EQ(ReadFile(path), after);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The rewrite has to carry over the permissions of the existing file; 0640 differs from the 0600
  // used for a new one, so a mix-up would show here.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The rewritten file reads back with the new values.
  IniFile ini;
  ASSERT_EQ(Msg(LoadFiles({{path, true}}, &ini)), "");
  EXPECT_EQ(ini.Section("account").String("node_id"), "n-42");
  EXPECT_EQ(ini.Section("account").String("password"), "p;w #1");
  EXPECT_EQ(ini.Section("log").Int("level", 0), 6);
}

// Covers both things that may be absent: the file, and the section within an existing file.
TEST(IniWriteBack, MissingFileAndMissingSectionAreCreated) {
  tarni::testing::TempDir dir;
  std::string path = dir.path() + "/config.ini";
  ASSERT_EQ(Msg(RewriteSection(path, "account", {{"node_id", "a"}, {"password", "b"}})), "");
  EXPECT_EQ(ReadFile(path), "[account]\nnode_id = a\npassword = b\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds a password

  WriteFile(path, "[log]\nlevel = 3");  // no final newline
  ASSERT_EQ(Msg(RewriteSection(path, "account", {{"node_id", "x"}})), "");
  // The unfinished last line is ended first, then a blank line and the section are added.
  // Otherwise the header would be glued to "level = 3".
  EXPECT_EQ(ReadFile(path), "[log]\nlevel = 3\n\n[account]\nnode_id = x\n");
}

// Each value gets its own key, k0 to k7, in one document, so a wrongly quoted value could also
// damage its neighbours and be noticed. The set includes outer spaces, comment signs, quotes, an
// equals sign and the empty string.
TEST(IniWriteBack, ValuesSurviveARoundTrip) {
  IniDocument doc;
  ASSERT_EQ(Msg(doc.Parse("[s]\n", "t")), "");
  const char* values[] = {"plain", " lead", "trail ", "a ; b", "#x", "\"quoted\"", "", "x=y"};
  for (size_t i = 0; i < std::size(values); ++i) (void)doc.Set("s", "k" + std::to_string(i), values[i]);
  IniFile ini;
  ASSERT_EQ(Msg(LoadText(doc.Text(), "t", &ini)), "");
  for (size_t i = 0; i < std::size(values); ++i)
    EXPECT_EQ(ini.Section("s").String("k" + std::to_string(i)), values[i]) << doc.Text();
}

}  // namespace
}  // namespace tarni::utils::config

namespace tarni::utils::config {
namespace {

// The text after the value, including the white space before the comment, must survive an edit.
// Quotes follow the new value, not the old: "x ; y" loses them when it becomes z, while p;w gains
// them. An empty value is written as "" when a comment follows and left bare otherwise.
TEST(IniWriteBack, ChangedLineKeepsItsInlineComment) {
  struct Case {
    const char* before;
    const char* value;
    const char* after;
  } cases[] = {
      {"[a]\nk = 1 ; the count\n", "2", "[a]\nk = 2 ; the count\n"},
      {"[a]\n  k = old\t# why\n", "new", "[a]\n  k = new\t# why\n"},
      {"[a]\nk = \"x ; y\"  ; note\n", "z", "[a]\nk = z  ; note\n"},
      {"[a]\nk = 1 ; note\n", "p;w", "[a]\nk = \"p;w\" ; note\n"},
      {"[a]\nk = 1 ; note\n", "", "[a]\nk = \"\" ; note\n"},
      {"[a]\nk = 1\n", "", "[a]\nk = \n"},
  };
  for (const auto& c : cases) {
    IniDocument doc;
    ASSERT_EQ(Msg(doc.Parse(c.before, "t")), "");
    ASSERT_EQ(Msg(doc.Set("a", "k", c.value)), "");
    EXPECT_EQ(doc.Text(), c.after) << c.before;
    IniFile ini;
    ASSERT_EQ(Msg(LoadText(doc.Text(), "t", &ini)), "");
    // The default "missing" separates an absent key from one holding an empty value, which the
    // last two cases need.
    EXPECT_EQ(ini.Section("a").String("k", "missing"), c.value) << doc.Text();
  }
}

// Both the changed line and the added one must take the line ending of the file, or it would end
// up with mixed ends.
TEST(IniWriteBack, CrLfFileStaysCrLf) {
  IniDocument doc;
  ASSERT_EQ(Msg(doc.Parse("; c\r\n[account]\r\nnode_id = a\r\n", "t")), "");
  ASSERT_EQ(Msg(doc.Set("account", "node_id", "b")), "");
  ASSERT_EQ(Msg(doc.Set("account", "password", "p")), "");
  EXPECT_EQ(doc.Text(), "; c\r\n[account]\r\nnode_id = b\r\npassword = p\r\n");
}

// A value with a line break could inject lines, and one that needs quotes but contains all three
// kinds has no form that reads back. Names are refused when they would be parsed differently, for
// example "a=b" as key a, or "; k" as a comment. A refusal must leave the document text unchanged.
TEST(IniWriteBack, UnwritableValuesAndNamesAreRefused) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"account", "password", "a\n[x]\nk = v"},  // would add a section and a key
      {"account", "password", "a\rb"},
      {"account", "password", "\"a\" `b` 'c' ;"},  // needs quotes, holds every quote
      {"account", "", "v"},
      {"account", "a=b", "v"},
      {"account", " k", "v"},
      {"account", "; k", "v"},
      {"account", "[k]", "v"},
      {"account", "k\nj", "v"},
      {"acc]ount", "k", "v"},
      {"acc\nount", "k", "v"},
      {" account", "k", "v"},
  };
  const std::string text = "[account]\nnode_id = a\n";
  for (const auto& c : cases) {
    IniDocument doc;
    ASSERT_EQ(Msg(doc.Parse(text, "t")), "");
    EXPECT_NE(Msg(doc.Set(c.section, c.key, c.value)), "") << c.section << "/" << c.key << "/" << c.value;
    EXPECT_EQ(doc.Text(), text);
  }

  // RewriteSection writes nothing when one value is refused.
  tarni::testing::TempDir dir;
  std::string path = dir.path() + "/config.ini";
  WriteFile(path, text);
  // The first value is fine and the second is not; the file must keep node_id = a, so the update
  // is applied as a whole or not at all.
  EXPECT_NE(Msg(RewriteSection(path, "account", {{"node_id", "b"}, {"password", "x\ny = 1"}})), "");
  EXPECT_EQ(ReadFile(path), text);
}

// Covers the choice among the three quote characters: a"b ; needs a quote other than the double
// one, and a"b`c ; leaves just the single one. A leading quote character, form feed or vertical
// tab must also read back as part of the value.
TEST(IniWriteBack, QuotingChoicesReadBack) {
  const char* values[] = {"a\"b ;", "a\"b`c ;", "'lead", "`lead", "\flead", "trail\v", "x\t#y", "'a' \"b\""};
  for (const char* v : values) {
    IniDocument doc;
    ASSERT_EQ(Msg(doc.Parse("[s]\n", "t")), "");
    ASSERT_EQ(Msg(doc.Set("s", "k", v)), "") << v;
    IniFile ini;
    ASSERT_EQ(Msg(LoadText(doc.Text(), "t", &ini)), "") << doc.Text();
    EXPECT_EQ(ini.Section("s").String("k"), v) << doc.Text();
  }
}

}  // namespace
}  // namespace tarni::utils::config
