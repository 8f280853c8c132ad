/*
 * Pins the JSON form of the transfer records: literal bodies are decoded into the structs, and
 * filled structs are encoded or turned into a JSON value, then keys, defaults and texts are
 * compared. The cases fix which keys are flattened, renamed, left out or written as null, and how
 * times are normalised. Key names and String() texts are compared literally, so a change to a
 * record's mapping needs a matching change here.
 */
#include "wire/transfer/records.h"

#include <gtest/gtest.h>

namespace tarni::transfer::msg {
namespace {

using utils::json::Decode;
using utils::json::Encode;

TEST(RecordsTest, UploadRequestKeysAtOneLevel) {
  UploadReq r;
  r.manage_center_codename = "tc1";
  r.task_id = "t1";
  r.user_id = "u1";
  r.file.id = "f1";
  r.file.profile.name = "a.bin";
  r.file.profile.size = 250;
  r.file.num_segs = 3;
  r.file.seg_avg_size = 100;
  r.file.seg_start_no = 1;
  r.max_bitrate = 1000;
  // Two of the file's three segments are sent, 100 + 100 = 200 bytes, so the request's size
  // differs from the file's 250 and a mix-up of the two would show.
  r.segments = {"f1-1", "f1-2"};
  r.size = 200;
  r.save_mode = 2;
  r.project.id = "p1";
  r.project.allow_pkg_level_expiration = true;
  utils::json::Value v = utils::json::ToValue(r);
  EXPECT_EQ(v["Size"], 200);
  EXPECT_EQ(v["task_id"], "t1");
  EXPECT_EQ(v["manage_center_codename"], "tc1");
  EXPECT_EQ(v["segments"], utils::json::Value::parse(R"(["f1-1","f1-2"])"));
  const auto& file = v["file"];
  EXPECT_EQ(file["Id"], "f1");
  EXPECT_EQ(file["name"], "a.bin");
  EXPECT_EQ(file["size"], 250);
  EXPECT_EQ(file["NumSegs"], 3);
  EXPECT_EQ(file["SegAvgSize"], 100);
  EXPECT_EQ(file["SegStartNo"], 1);
  // The profile's name and size are written straight into the file object, with no nested object
  // around them.
  EXPECT_FALSE(file.contains("profile"));
  EXPECT_EQ(v["project"]["all_pkg_level_expiration"], true);
  EXPECT_FALSE(v["project"].contains("allow_pkg_level_expiration"));
  // Exactly these keys at the top level, in this order.
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // Both lists are sorted, so this compares the set of keys: an added, missing or renamed key
  // fails, whatever its position.
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> want = {"Size",        "archive_save_folder", "file",       "last_storage_url",
                                   "manage_center_codename", "max_bitrate", "project", "save_mode",
                                   "segments",    "storage_name",        "task_id",    "ubex_backend",
                                   "user_id"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  UploadReq back;
  ASSERT_TRUE(Decode(Encode(r), back).ok());
  EXPECT_EQ(Encode(back), Encode(r));
}

TEST(RecordsTest, TaskStatesAsTheNodeWritesThem) {
  const char* body = R"([
    {"manage_center_codename":"tc1","task_id":"t1","file_id":"f1","state":1,
     "traffic":10,"bitrate":800,"bytes":9,"accu_bytes":9,"total_bytes":9,"total_traffic":10,
     "timestamp":1700000000,"storage_name":"data","operation":1},
    {"task_id":"t1","file_id":"f1","state":2,"segment_id":"f1-1","accu_bytes":18446744073709551615}
  ])";
  std::vector<TaskState> states;
  ASSERT_TRUE(Decode(body, states).ok());
  ASSERT_EQ(states.size(), 2u);
  EXPECT_TRUE(states[0].IsWholeTask());
  EXPECT_FALSE(states[1].IsWholeTask());
  // This is 2^64 - 1, which a double cannot hold: going through floating point would round it to
  // 2^64.
  EXPECT_EQ(states[1].accu_bytes, UINT64_MAX);  // exact 64-bit integers
  // The text leaves out bytes, storage_name and manage_center_codename, and prints an absent
  // segment id as an empty seg_id.
  EXPECT_EQ(states[0].String(),
            "[task_id: t1, file_id: f1, seg_id: , state: 1, bitrate: 800, accu_bytes: 9, total_bytes: 9, "
            "traffic: 10, total_traffic: 10, timestamp: 1700000000, operation: 1]");
  std::vector<TaskState> bad;
  // A wrong type and a negative count must both fail the decode, rather than leave 0 or wrap to a
  // huge value.
  EXPECT_FALSE(Decode(R"([{"state":"x"}])", bad).ok());
  EXPECT_FALSE(Decode(R"([{"traffic":-1}])", bad).ok());
}

TEST(RecordsTest, WorkspaceAsTheManagerWritesIt) {
  const char* body = R"({"id":"p1","name":"Design","description":"","zone_id":"z1","zone_name":"Zone",
    "company_id":"c1","company_name":"Co","pkg_expire":86400,"pkg_expire_after_download":3600,
    "allow_pkg_level_expiration":1,"max_segs_num":25,"min_seg_size":52428800,"max_seg_size":0,
    "max_upload_bandwidth":0,"max_download_bandwidth":0,"save_mode":2,
    "creater":{"id":"u1","name":"Ann"},"create_at":1700000000,"stat":{"members_num":3},
    "admin_list":["u1"],"pic_url":"","storage_quota":1000,"members_num":3,"admin_num":1,"users_num":2})";
  Project p;
  // The body carries keys such as admin_list and storage_quota that encoding a Project does not
  // produce; they must not make the decode fail.
  ASSERT_TRUE(Decode(body, p).ok());
  EXPECT_TRUE(p.allow_pkg_level_expiration);
  EXPECT_EQ(p.creater.name, "Ann");
  EXPECT_EQ(p.save_mode, 2);
  EXPECT_EQ(p.stat.members_num, 3);
  EXPECT_EQ(p.max_segs_num, 25);
  // The flag is read from the integers 0 and 1 or from a boolean, and also under the key that
  // encoding uses, so a Project can read its own output. A fresh Project for each form keeps an
  // earlier value from hiding a key that was not read.
  Project zero;
  ASSERT_TRUE(Decode(R"({"allow_pkg_level_expiration":0})", zero).ok());
  EXPECT_FALSE(zero.allow_pkg_level_expiration);
  Project boolean;
  ASSERT_TRUE(Decode(R"({"allow_pkg_level_expiration":true})", boolean).ok());
  EXPECT_TRUE(boolean.allow_pkg_level_expiration);
  Project own;
  ASSERT_TRUE(Decode(R"({"all_pkg_level_expiration":true})", own).ok());
  EXPECT_TRUE(own.allow_pkg_level_expiration);
}

TEST(RecordsTest, WorkspaceIsWrittenWithExactlyItsKeys) {
  // The zone and the node read the flag as the boolean
  // "all_pkg_level_expiration"; an integer under that key would not decode
  // there.
  Project p;
  p.id = "p1";
  p.name = "Design";
  p.zone_id = "z1";
  p.pkg_expire = 86400;
  p.allow_pkg_level_expiration = true;
  p.max_segs_num = 25;
  p.min_seg_size = 52428800;
  p.save_mode = 2;
  p.creater = {"u1", "Ann", ""};
  p.create_at = 1700000000;
  p.company_id = "c1";
  // Comparing the whole text also pins the key order and shows that unset members are written as
  // "" or 0, not left out.
  EXPECT_EQ(Encode(p),
            R"({"id":"p1","name":"Design","description":"","zone_id":"z1","zone_name":"","pkg_expire":86400,)"
            R"("pkg_expire_after_download":0,"all_pkg_level_expiration":true,"max_segs_num":25,)"
            R"("min_seg_size":52428800,"max_seg_size":0,"max_upload_bandwidth":0,"max_download_bandwidth":0,)"
            R"("save_mode":2,"creater":{"id":"u1","name":"Ann","pic_url":""},"create_at":1700000000,)"
            R"("stat":{"members_num":0,"admins_num":0,"users_num":0,"packages_num":0,"files_num":0,)"
            R"("files_num_file":0,"files_num_dir":0,"files_num_dir_blank":0,"total_size":0},)"
            R"("company_id":"c1","company_name":""})");
  Project back;
  ASSERT_TRUE(Decode(Encode(p), back).ok());
  EXPECT_TRUE(back.allow_pkg_level_expiration);
  EXPECT_EQ(Encode(back), Encode(p));
  p.allow_pkg_level_expiration = false;
  EXPECT_NE(Encode(p).find(R"("all_pkg_level_expiration":false)"), std::string::npos);
}

TEST(RecordsTest, ManagerZoneAndPermissionRecords) {
  ZoneA z;
  ASSERT_TRUE(Decode(R"({"id":"z1","name":"Z","Host":"http://10.0.0.1:9000","description":"d",
                          "secret_key":"k","type":1})",
                     z)
                  .ok());
  EXPECT_EQ(z.host, "http://10.0.0.1:9000");
  EXPECT_EQ(z.secret_key, "k");

  GetProjectPermissionRsp rsp;
  ASSERT_TRUE(Decode(R"({"permission":{"role":1,"operation":2,"upload_max_bps":5,"download_max_bps":6,
                          "is_hide":false},"role_detail":["001001","001010"]})",
                     rsp)
                  .ok());
  EXPECT_EQ(rsp.permission.role, 1);
  EXPECT_EQ(rsp.permission.operation, 2);
  EXPECT_EQ(rsp.permission.download_max_bps, 6u);
  // One permission is granted and one refused from the same record, so a Has with a constant
  // answer cannot pass.
  EXPECT_TRUE(rsp.Has(kPermCreatePackage));
  EXPECT_FALSE(rsp.Has(kPermEditPackage));

  std::vector<UserInfoEx> users;
  ASSERT_TRUE(Decode(R"([{"id":"u1","name":"Ann","time_zone":8,"email":"a@x","role":2},
                          {"id":"","name":""}])",
                     users)
                  .ok());
  EXPECT_EQ(users[0].time_zone, 8);
  EXPECT_EQ(users[1].id, "");
}

TEST(RecordsTest, StorageFilesAsTheConsumerWritesThem) {
  const char* body = R"({"MntPath":"/archive/","StorageFiles":[
    {"Id":0,"FileId":"f1","PackageId":"p1","ProjectId":"w1","Path":"2024/a.bin","Size":12,"UserId":"u1",
     "CreatedAt":"2024-05-01T16:30:00.123456789+08:00","UpdatedAt":"2024-05-01T08:30:00Z",
     "DeletedAt":"0001-01-01T00:00:00Z"}]})";
  StorageFileAndMntPath m;
  ASSERT_TRUE(Decode(body, m).ok());
  ASSERT_EQ(m.storage_files.size(), 1u);
  const StorageFile& f = m.storage_files[0];
  // Plain concatenation works because mnt_path ends in a slash and path does not start with one.
  EXPECT_EQ(m.mnt_path + f.path, "/archive/2024/a.bin");
  // 16:30 at +08:00 is 08:30 UTC, the same instant as UpdatedAt; the offset is applied while
  // decoding and the fraction is kept apart in nanos.
  EXPECT_EQ(f.created_at.unix, 1714552200);
  EXPECT_EQ(f.created_at.nanos, 123456789);
  EXPECT_EQ(f.updated_at.unix, 1714552200);
  EXPECT_TRUE(f.deleted_at.IsZero());
  auto v = utils::json::ToValue(f);
  EXPECT_EQ(v["DeletedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(v["UpdatedAt"], "2024-05-01T08:30:00Z");
  // Times are written in UTC with "Z", so the original +08:00 offset is not preserved: 16:30 comes
  // back as 08:30, with its fraction intact.
  EXPECT_EQ(v["CreatedAt"], "2024-05-01T08:30:00.123456789Z");
  StorageFile bad;
  // Shaped like a date but not one: February 2024 has 29 days. The decode has to check the
  // calendar, not just the layout.
  EXPECT_FALSE(Decode(R"({"CreatedAt":"2024-02-30T00:00:00Z"})", bad).ok());
  EXPECT_FALSE(Decode(R"({"CreatedAt":"yesterday"})", bad).ok());
}

TEST(RecordsTest, NodeNotificationWithoutFileId) {
  TransferNotification n;
  ASSERT_TRUE(Decode(R"({"EvType":"segment_ready","UserId":"u1","PackageId":"p1","Errno":0,"Errmsg":""})", n).ok());
  EXPECT_EQ(n.ev_type, "segment_ready");
  EXPECT_EQ(n.file_id, "");
  TransferNotification lower;
  // Keys match without regard to case: "evtype" and "fileid" fill the same members as "EvType" and
  // "FileId".
  ASSERT_TRUE(Decode(R"({"evtype":"finish_archive","fileid":"f9"})", lower).ok());
  EXPECT_EQ(lower.file_id, "f9");
}

TEST(RecordsTest, PackageRecordOmitsAndNulls) {
  Package p;
  p.id = "p1";
  p.title = "T";
  auto v = utils::json::ToValue(p);
  // Unset members take two forms: expiration, deletion, disable, state and sender vanish from the
  // object, while receivers and job_create_at stay in it as null.
  EXPECT_FALSE(v.contains("expiration"));
  EXPECT_FALSE(v.contains("deletion"));
  EXPECT_FALSE(v.contains("disable"));
  EXPECT_FALSE(v.contains("state"));
  EXPECT_FALSE(v.contains("sender"));
  ASSERT_TRUE(v.contains("receivers"));
  EXPECT_TRUE(v["receivers"].is_null());
  ASSERT_TRUE(v.contains("job_create_at"));
  EXPECT_TRUE(v["job_create_at"].is_null());
  p.expiration = PackageExpiration{86400, 0, 0};
  p.receivers = std::vector<PackageState>{PackageState{}};
  p.job_create_at = 17;
  v = utils::json::ToValue(p);
  // The third value given is 0 and has no key in the output, while the second, also 0, keeps its
  // key.
  EXPECT_EQ(v["expiration"].dump(), R"({"expires":86400,"expires_after_download":0})");
  EXPECT_EQ(v["receivers"].size(), 1u);
  EXPECT_EQ(v["job_create_at"], 17);

  EXPECT_EQ(Encode(DeleteReason{}), R"({"deleted_by":null,"expired":null,"admin":null,"recv_deleted_by":null})");
  TransferError te{"p1", 1, 115, "upload busy"};
  EXPECT_EQ(Encode(te), R"({"package_id":"p1","operation":1,"errno":115,"errmsg":"upload busy"})");
}

TEST(RecordsTest, ReindexRecordsAndTexts) {
  ReindexArchivedFilesReq req;
  ASSERT_TRUE(Decode(R"({"files":[{"mnt_path":"","file_path":"/a/x","is_folder":false},
                                  {"file_path":"/a/d","is_folder":true},{"file_path":"/a/y"}]})",
                     req)
                  .ok());
  // Folders are counted within the total: 3 entries, 1 of them a folder. The third entry has no
  // is_folder and counts as a file.
  EXPECT_EQ(req.files.String(), "ReindexFiles: [count 3, folderCount: 1]");
  EXPECT_EQ(req.files[0].String(), "[mnt_path: , file_path: /a/x, is_folder: false]");
  EXPECT_EQ(Encode(req.files[1]), R"({"mnt_path":"","file_path":"/a/d","is_folder":true})");

  ReindexArchivedFilesCallbackReq cb;
  ASSERT_TRUE(Decode(R"({"results":[{"file":{"mnt_path":"/m","file_path":"/a/x"},"exists":false,"error_string":""},
                                     {"file":{"file_path":"/a/y"},"exists":false,"error_string":"io"}]})",
                     cb)
                  .ok());
  ASSERT_EQ(cb.results.size(), 2u);
  // Entries are joined by ", " with none after the last, and an empty error still prints its
  // label.
  EXPECT_EQ(cb.results.String(),
            "[file: [mnt_path: /m, file_path: /a/x, is_folder: false], exists: false, error: ], "
            "[file: [mnt_path: , file_path: /a/y, is_folder: false], exists: false, error: io]");
  EXPECT_EQ(Encode(ReindexByWorkspacesReq{{"w1", "w2"}}), R"({"workspace_ids":["w1","w2"]})");
}

TEST(RecordsTest, RetrieveChain) {
  RetrieveReadyInfo info;
  ASSERT_TRUE(Decode(R"({"user_id":"u1","append_files":[{"info":{"Id":"f1","size":5,"Storage":"fs://z/n/s/x"},
                          "paths":["/tmp/a"]}]})",
                     info)
                  .ok());
  ASSERT_EQ(info.append_files.size(), 1u);
  // In the JSON, size sits beside Id, but it lands in the nested profile.
  EXPECT_EQ(info.append_files[0].info.profile.size, 5u);
  SliceReq slice;
  slice.user_id = "u1";
  slice.segment_infos.push_back({info.append_files[0], {FileSegment{"f1-1", 5, 0}}});
  auto v = utils::json::ToValue(slice);
  EXPECT_EQ(v["segment_infos"][0]["segments"][0].dump(), R"({"id":"f1-1","size":5,"upload_state":0})");
  EXPECT_EQ(v["segment_infos"][0]["append_file"]["info"]["Storage"], "fs://z/n/s/x");

  GetRetrieveFileListRsp list;
  ASSERT_TRUE(Decode(R"({"files":[{"name":"a","path":"/a","is_folder":false,"size":3,
                                   "date":"2024-01-02T03:04:05Z","user":"u"}],"total_num":1})",
                     list)
                  .ok());
  // Midnight UTC on 2024-01-02 is 1704153600; adding 3:04:05, which is 11045 seconds, gives this
  // value.
  EXPECT_EQ(list.files[0].date.unix, 1704164645);
}

TEST(Rfc3339Test, Forms) {
  // The default time is in year 1, not at the Unix epoch, so an unset time and Unix time 0 stay
  // distinct.
  EXPECT_EQ(Rfc3339Time{}.String(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Rfc3339Time::FromUnix(0).String(), "1970-01-01T00:00:00Z");
  // One second before the epoch must fall on the previous day: splitting into days has to round
  // down, not towards zero, for negative values.
  EXPECT_EQ(Rfc3339Time::FromUnix(-1).String(), "1969-12-31T23:59:59Z");
  // A negative offset is added to reach UTC: 00:00 at -01:30 is 01:30 UTC, and 90 * 60 = 5400.
  EXPECT_EQ(ParseRfc3339("1970-01-01T00:00:00-01:30")->unix, 5400);
  EXPECT_EQ(ParseRfc3339("0001-01-01T00:00:00Z")->unix, Rfc3339Time::kZeroUnix);
  // Refused in turn: no zone, hour 24, text after the zone, and a dot with no digits after it.
  EXPECT_FALSE(ParseRfc3339("1970-01-01T00:00:00").has_value());
  EXPECT_FALSE(ParseRfc3339("1970-01-01T24:00:00Z").has_value());
  EXPECT_FALSE(ParseRfc3339("1970-01-01T00:00:00Zx").has_value());
  EXPECT_FALSE(ParseRfc3339("1970-01-01T00:00:00.Z").has_value());
}

}  // namespace
}  // namespace tarni::transfer::msg
