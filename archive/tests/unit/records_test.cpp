/*
 * Checks how archive records travel: a worker task makes an event, EncodeRecord turns it into
 * JSON, and DecodeRecord and CreateWorkerTask lead back to a task. Only the record makes this
 * trip, while status, id and times start afresh. The other tests cover who owns a record when it
 * is read, written or shared, which kinds of event are refused at which step, and the text form of
 * time stamps.
 */
#include "archive/app/records.h"

#include <gtest/gtest.h>

namespace tarni::archive {
namespace {

ArchiveData SampleArchive() {
  ArchiveData a;
  a.tmp_file = "/s/w/a.bin";
  a.tmp_folder = "/s/w";
  a.is_unappend = true;
  a.task.file_id = "f1";
  // This size, 1099511627776, does not fit in 32 bits, so a narrowing on the way through JSON
  // would show in the comparison.
  a.task.size = 1ull << 40;
  a.task.retried_times = 1;
  return a;
}

TEST(ArchiveRecords, EventRoundTripGivesANewTaskWithAnEqualRecord) {
  RecordWorkerTask<ArchiveData> orig(std::make_shared<ArchiveData>(SampleArchive()));
  // Set to a value other than the initial one, so that kTaskNew after the round trip proves the
  // status was not carried along.
  orig.GetEditableMeta().status = kTaskFailed;
  auto body = EncodeRecord(orig.CreateNewEvent());
  ASSERT_TRUE(body.ok()) << body.error().message;
  EXPECT_EQ(*body, *EncodeRecord(orig.CreateNewEvent()));  // deterministic
  // Searching backwards from position 0 can only match at the start, so this is a prefix check. It
  // fixes the key order, with type before data.
  EXPECT_EQ(body->rfind("{\"type\":\"archive\",\"data\":{", 0), 0u) << *body;
  Event back;
  ASSERT_TRUE(DecodeRecord(*body, &back).ok());
  auto task = back.CreateWorkerTask();
  ASSERT_TRUE(task.ok()) << task.error().message;
  ArchiveData got;
  ASSERT_TRUE((*task)->ReadData(&got).ok());
  EXPECT_EQ(got, SampleArchive());
  const WorkerTaskMeta& m = (*task)->GetEditableMeta();
  EXPECT_EQ(m.status, kTaskNew);
  EXPECT_EQ(m.id, 0);
  EXPECT_TRUE(m.db_name.empty());
  EXPECT_FALSE(m.updated_at || m.locked_at || m.to_recover);
}

TEST(ArchiveRecords, BadEventsAreRefusedWithTheirReason) {
  // The decodes column separates the two steps. Broken JSON, a missing type or a field of the
  // wrong type fails in DecodeRecord; an unknown type name or absent data passes there and fails
  // in CreateWorkerTask. Type names are case-sensitive, so "Archive" is unknown.
  struct Case {
    const char* body;
    bool decodes;
    const char* task_error;  // part of CreateWorkerTask's error
  } cases[] = {
      {"{", false, nullptr},
      {"[]", false, nullptr},
      {R"({"data":{}})", false, nullptr},
      {R"({"type":"archive","data":{"size":"big"}})", false, nullptr},
      {R"({"type":"Archive","data":{}})", true, "Unknown message event type: Archive"},
      {R"({"type":"delete","data":{}})", true, "Unknown message event type: delete"},
      {R"({"type":"archive"})", true, "Failed to read data from event"},
      {R"({"type":"retrieve","data":{"append_file":[]}})", true, nullptr},
  };
  for (const Case& c : cases) {
    Event ev;
    Status st = DecodeRecord(c.body, &ev);
    EXPECT_EQ(st.ok(), c.decodes) << c.body;
    if (!st.ok()) continue;
    auto t = ev.CreateWorkerTask();
    // A null task_error in a row that decodes means the task must be created.
    if (c.task_error) {
      ASSERT_FALSE(t.ok()) << c.body;
      EXPECT_NE(t.error().message.find(c.task_error), std::string::npos) << t.error().message;
    } else {
      EXPECT_TRUE(t.ok()) << c.body;
    }
  }
}

TEST(ArchiveRecords, ReadsOfTheWrongKindChangeNothing) {
  Event ev{"retrieve", std::make_shared<RetrieveData>()};
  auto a = ev.ReadArchiveData();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message, "Incorrect event type retrieve");
  // The type name and the kind of record held must agree, or nothing is encoded.
  EXPECT_FALSE(EncodeRecord(Event{"archive", std::make_shared<RetrieveData>()}).ok());
  EXPECT_FALSE(EncodeRecord(Event{"archive", {}}).ok());

  ArchiveDataWorkerTask task(std::make_shared<ArchiveData>(SampleArchive()));
  RetrieveData r;
  // A marker value that shows whether the failed read touched its target.
  r.cur_dir = "keep";
  Status st = task.ReadData(&r);
  ASSERT_FALSE(st.ok());
  // The message names the kind of record the task really holds.
  EXPECT_NE(st.error().message.find("*nsvc.ArchiveData"), std::string::npos);
  EXPECT_EQ(r.cur_dir, "keep");
}

TEST(ArchiveRecords, ReadAndWriteDataCopySoCallersCannotChangeTheTask) {
  ArchiveDataWorkerTask task;
  ArchiveData in = SampleArchive();
  ASSERT_TRUE(task.WriteData(&in).ok());
  // Changes the caller's copy after the write; the task must still give "f1".
  in.task.file_id = "changed";
  ArchiveData out;
  ASSERT_TRUE(task.ReadData(&out).ok());
  EXPECT_EQ(out.task.file_id, "f1");
  out.task.file_id = "changed too";
  EXPECT_EQ(task.record().task.file_id, "f1");
  // The event shares the task's record: a later WriteData does not reach it.
  Event ev = task.CreateNewEvent();
  ASSERT_TRUE(task.WriteData(&in).ok());
  // By now the caller's record says "changed". Still finding "f1" means WriteData gave the task a
  // new record instead of editing the one the event holds.
  EXPECT_EQ((*ev.ReadArchiveData())->task.file_id, "f1");
}

TEST(ArchiveRecords, TimeStampsKeepNanosecondsAndZone) {
  TimeStamp t{1767225600123456789};
  std::string text = FormatStamp(t);
  // Date and time take 19 characters, the point and nine digits 10, and the zone offset 6, which
  // makes 35.
  EXPECT_EQ(text.size(), 35u) << text;
  auto back = ParseStamp(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  // The fraction may be left out and then counts as zero.
  EXPECT_EQ(ParseStamp("2026-01-01 00:00:00+00:00")->unix_nanos, 1767225600000000000);
  EXPECT_FALSE(ParseStamp("yesterday").has_value());
}

}  // namespace
}  // namespace tarni::archive
