// The rotating file output: its own level, rotation by day, by line count
// and by size, and the deletion of old rotated files.
#include <dirent.h>
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utils/testing/test_env.h"
#include "utils/utils/log/log.h"

namespace tarni::utils::log {
namespace {

// Names starting with a dot are left out, which also drops "." and "..". Sorting puts "app.log"
// before "app.log.<date>.001", and the tests rely on that order when they index the result.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// A file that cannot be opened reads as an empty string.
std::string Read(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own directory and clock. The clock function holds a pointer to the fixture,
// so the fixture must outlive the output; the tests declare it first, so it is destroyed last.
struct Fixture {
  tarni::testing::TempDir dir;
  std::time_t now = 1'700'000'000;  // a fixed instant, moved by the tests
  std::string path() const { return dir.path() + "/app.log"; }
  std::shared_ptr<Muxer> Make(FileMuxOptions o) {
    o.path = path();
    o.now = [this] { return now; };
    auto m = NewFileMux(o);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message);
    return m.ok() ? *m : nullptr;
  }
};

TEST(FileMux, LevelOfItsOwn) {
  Fixture f;
  auto m = f.Make({.level = kWarning, .daily = false});
  m->Output(kError, {"a.cpp", 1}, "kept error");
  m->Output(kInfo, {"a.cpp", 2}, "dropped info");
  // This text brings its own newline, and the check below expects no second one before the end of
  // the line.
  m->Output(kWarning, {"a.cpp", 3}, "kept warning\n");
  std::string text = Read(f.path());
  EXPECT_NE(text.find("a.cpp:1: [ERROR] kept error\n"), std::string::npos);
  EXPECT_NE(text.find("a.cpp:3: [WARNING] kept warning\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST(FileMux, RotatesByLinesSizeAndDay) {
  // With three lines per file, 7 lines fill files of 3, 3 and 1. The size case comes out the same:
  // three lines stay below 200 bytes and a fourth would pass the limit.
  struct Case {
    const char* name;
    FileMuxOptions opts;
    int lines;
    size_t want_files;
  } cases[] = {
      {"three lines per file", {.daily = false, .max_lines = 3}, 7, 3},
      {"size limit", {.daily = false, .max_size = 200}, 7, 3},  // each line is about 63 bytes: 3 per file
      {"no limits", {.daily = false}, 10, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto m = f.Make(c.opts);
    for (int i = 0; i < c.lines; ++i) m->Output(kInfo, {"x.cpp", i}, "line number " + std::to_string(i) + " of the test");
    auto files = Files(f.dir.path());
    EXPECT_EQ(files.size(), c.want_files);
    // Every line is in exactly one file, none lost.
    std::string all;
    for (const auto& n : files) all += Read(f.dir.path() + "/" + n);
    for (int i = 0; i < c.lines; ++i) EXPECT_NE(all.find("line number " + std::to_string(i) + " "), std::string::npos);
    for (const auto& n : files) {
      // A limit of 0 means none, so the bound is checked only where one is set.
      if (c.opts.max_size > 0) {
        EXPECT_LE(Read(f.dir.path() + "/" + n).size(), size_t(c.opts.max_size)) << n;
      }
    }
  }
  // Daily: the day's file is renamed after its date when the day changes.
  Fixture f;
  auto m = f.Make({.daily = true});
  m->Output(kInfo, {"d.cpp", 1}, "first day");
  // The output reads this clock through the fixture, so the next line finds a new local day and
  // rotates before it is written.
  f.now += 86400;
  m->Output(kInfo, {"d.cpp", 2}, "second day");
  auto files = Files(f.dir.path());
  ASSERT_EQ(files.size(), 2u);
  std::tm tm{};
  // Goes back to the first day, because the rotated file carries the date on which it was started,
  // in local time.
  std::time_t first = f.now - 86400;
  localtime_r(&first, &tm);
  char day[48];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  EXPECT_EQ(files[0], "app.log");
  EXPECT_EQ(files[1], std::string("app.log.") + day + ".001");
  EXPECT_NE(Read(f.dir.path() + "/" + files[1]).find("first day"), std::string::npos);
  EXPECT_NE(Read(f.path()).find("second day"), std::string::npos);
}

TEST(FileMux, DeletesRotatedFilesOlderThanMaxDays) {
  Fixture f;
  // Both dates in the names lie years before the test clock, yet `young` must survive: age is
  // taken from the modification time, not from the name.
  const std::string old_file = f.path() + ".2020-01-01.001", young = f.path() + ".2020-01-09.001",
                    other = f.dir.path() + "/other.log.2020-01-01.001";
  for (const auto& p : {old_file, young, other}) std::ofstream(p) << "x\n";
  auto age = [&](const std::string& p, int days) {
    // The times are set relative to the test clock, since the output measures age against that and
    // not the real time.
    utimbuf t{f.now - days * 86400, f.now - days * 86400};
    utime(p.c_str(), &t);
  };
  age(old_file, 10);
  age(young, 2);
  age(other, 30);
  // One line per file makes the second line force a rotation, without which no old file would be
  // deleted.
  auto m = f.Make({.daily = false, .max_days = 7, .max_lines = 1});
  m->Output(kInfo, {"r.cpp", 1}, "one");
  m->Output(kInfo, {"r.cpp", 2}, "two");  // rotates, then cleans up
  struct stat st{};
  // A failing stat shows that the file is gone.
  EXPECT_NE(stat(old_file.c_str(), &st), 0) << "older than 7 days";
  EXPECT_EQ(stat(young.c_str(), &st), 0);
  EXPECT_EQ(stat(other.c_str(), &st), 0) << "another log's files stay";
}

TEST(FileMux, UnwritablePathIsAnError) {
  // A missing parent directory makes the open fail even for root, which a permission check might
  // not.
  auto m = NewFileMux({.path = "/nonexistent-dir/x/app.log"});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, ErrorKind::kIo);
}

}  // namespace
}  // namespace tarni::utils::log
