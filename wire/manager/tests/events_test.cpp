/*
 * Package events are taken through JSON twice: a PkgEventsReq is encoded and decoded, its content
 * is copied into a PkgEventsNofityReq, and that is encoded and decoded again. Values set at the
 * start must come out at the end. A second case covers an event with no package.
 */
#include "wire/manager/events.h"

#include <gtest/gtest.h>

namespace tarni::wire::manager {
namespace {

using utils::json::Decode;
using utils::json::Encode;

// The manager reads the event as the transfer service writes it and hands
// the package and the event's members on unchanged.
TEST(PackageEventsTest, ForwardedAsWritten) {
  PkgEventsReq ev;
  ev.users = {"u2"};
  ev.ev_type = "upload_pkg_delete";
  ev.ev_time = 1700000000;
  ev.package.id = "p1";
  // The last value, expire_at, is ev_time plus 3600; a zero there would be left out of the JSON.
  ev.package.expiration = transfer::msg::PackageExpiration{3600, 0, 1700003600};
  transfer::msg::PackageState sender;
  sender.user.id = "u1";
  ev.package.sender = sender;
  transfer::msg::DeleteReason why;
  why.admin = 1;
  ev.upload_pkg_delete = why;
  const std::string text = ev.String();
  // An unset transfer_error keeps its key with null as the value, whereas finish_archive must not
  // appear at all.
  EXPECT_NE(text.find(R"("transfer_error":null)"), std::string::npos) << text;
  EXPECT_EQ(text.find("finish_archive"), std::string::npos) << text;

  PkgEventsReq read;
  ASSERT_TRUE(Decode(text, read).ok());
  EXPECT_EQ(read.package.expiration->expire_at, 1700003600);
  ASSERT_TRUE(read.upload_pkg_delete && read.upload_pkg_delete->admin);
  EXPECT_FALSE(read.transfer_error);

  PkgEventsNofityReq out;
  out.package = read.package;
  // The cast limits the assignment to the PackageEventContent base, so package and ev_type are
  // copied on their own.
  static_cast<PackageEventContent&>(out) = read;
  out.ev_type = read.ev_type;
  PkgEventsNofityReq mailed;
  ASSERT_TRUE(Decode(Encode(out), mailed).ok());
  ASSERT_TRUE(mailed.package && mailed.package->sender);
  EXPECT_EQ(mailed.package->sender->user.id, "u1");
  EXPECT_EQ(mailed.package->expiration->expire_at, 1700003600);
  ASSERT_TRUE(mailed.upload_pkg_delete);
  EXPECT_EQ(mailed.upload_pkg_delete->admin, 1);
}

// An account event carries no package: written as null.
TEST(PackageEventsTest, AccountEventWithoutPackage) {
  PkgEventsNofityReq ev;
  ev.ev_type = "account_kickout";
  const std::string text = Encode(ev);
  EXPECT_NE(text.find(R"("package":null)"), std::string::npos) << text;
  PkgEventsNofityReq back;
  ASSERT_TRUE(Decode(text, back).ok());
  EXPECT_FALSE(back.package);
}

}  // namespace
}  // namespace tarni::wire::manager
