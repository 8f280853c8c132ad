// The console frame's pieces without a server: the router chain, error
// forms, the body binder, pagination, flags, tokens, reply records and
// picture names.
#include <gtest/gtest.h>

#include "admin_common/console/checks.h"
#include "admin_common/console/errors.h"
#include "admin_common/console/frame.h"
#include "admin_common/console/pictures.h"
#include "admin_common/console/replies.h"
#include "admin_common/console/token.h"
#include "utils/utils/jwt/jwt.h"

namespace tarni::admin::console {
namespace {

// Builds a request as a server would hand it over, with path and query split at the first '?'. No
// Content-Type is set when none is given.
http::Request Req(std::string method, std::string target, std::string body = "", std::string ctype = "") {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) {
    r.raw_query = target.substr(q + 1);
    r.query = http::QueryParams(r.raw_query);
  }
  r.body = std::move(body);
  if (!ctype.empty()) r.headers.Set("Content-Type", ctype);
  return r;
}

// One pass through the router and its chain, with a fresh response for each call.
http::Response Serve(const http::Router& router, http::Request req) {
  http::Response rsp;
  router.Serve(req, rsp);
  return rsp;
}

TEST(ConsoleFrame, ChainAnswers) {
  int auth_calls = 0;
  http::Router r = NewConsoleRouter([&](http::Context&) { ++auth_calls; });
  r.GET("/p/v1/items", {[](http::Context& c) { WriteJson(c, {{"ok", true}}); }});
  // The handler throws to show that the chain catches it: the reply below is a 500 with a fixed
  // text, and the exception's own message does not reach the client.
  r.GET("/p/v1/boom", {[](http::Context&) -> void { throw std::runtime_error("image writer failed"); }});
  EXPECT_EQ(Serve(r, Req("GET", "/p/v1/items/")).body, R"({"ok":true})");  // trailing slash
  auto pre = Serve(r, Req("OPTIONS", "/p/v1/items"));
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), "*");
  // Two requests have been served so far and one was counted, so this line has to stay ahead of
  // the requests that follow.
  EXPECT_EQ(auth_calls, 1);  // the preflight never reached it
  auto nf = Serve(r, Req("GET", "/p/v1/none"));
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, R"({"message":"Not Found"})");
  auto na = Serve(r, Req("DELETE", "/p/v1/items"));
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.body, R"({"message":"Method Not Allowed"})");
  auto boom = Serve(r, Req("GET", "/p/v1/boom"));
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, R"({"message":"Internal Server Error"})");
}

// The same code can read differently in each console: 238 and 243 have no text in the admin table
// but do in the company table. Where there is a text, errmsg is written before errno, and the
// exact dump checks that.
TEST(ConsoleFrame, ErrorTables) {
  struct Case {
    const ErrorTable* table;
    int64_t code;
    int http;
    const char* json;
  } cases[] = {
      {&AdminErrors(), 238, 400, R"({"errno":238})"},
      {&AdminErrors(), 243, 400, R"({"errno":243})"},
      {&AdminErrors(), 303, 400, R"({"errmsg":"/ Slash character not allowed in company name","errno":303})"},
      {&CompanyErrors(), 238, 400, R"({"errmsg":"can only enter English letters and numbers","errno":238})"},
      {&CompanyErrors(), 243, 400, R"({"errmsg":"email error","errno":243})"},
      {&CompanyErrors(), 294, 500, R"({"errmsg":"Not the company administrator","errno":294})"},
      {&CompanyErrors(), 101, 401, R"({"errmsg":"unauthorized","errno":101})"},
  };
  for (const auto& c : cases) {
    ConsoleError e = c.table->Get(c.code);
    EXPECT_EQ(e.http, c.http) << c.code;
    EXPECT_EQ(e.Json().dump(), c.json) << c.code;
  }
  EXPECT_EQ(AdminErrors().Get(107).Text(), "<Error(http:400 code:107 reason:invalid param)>");
  // Each table lacks a code on purpose checked here: 293 is not in the company rows and 294 is not
  // in the admin rows.
  EXPECT_FALSE(CompanyErrors().rows().count(293));
  EXPECT_FALSE(AdminErrors().rows().count(294));
}

// BindBody returns an optional error, so false means the body was bound. A GET is bound from its
// query, other requests by their Content-Type.
TEST(ConsoleFrame, BodyBinder) {
  Body b;
  EXPECT_FALSE(BindBody(Req("POST", "/x", R"({"UserName":"a","n":1})", "application/json; charset=utf-8"), &b));
  std::string v;
  EXPECT_TRUE(b.Text("username", &v));  // keys without regard to case
  EXPECT_EQ(v, "a");
  // The value is a JSON number, and Text does not convert it.
  EXPECT_FALSE(b.Text("n", &v));  // not a text
  auto empty = BindBody(Req("PUT", "/x"), &b);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Text(), "code=400, message=Request body can't be empty");
  EXPECT_FALSE(BindBody(Req("GET", "/x?a=1&b=x%20y"), &b));
  EXPECT_EQ(b.fields["b"], "x y");
  auto bad = BindBody(Req("POST", "/x", "{", "application/json"), &b);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // A type the binder does not know is a 415, whereas broken JSON under a known type is a 400.
  auto other = BindBody(Req("POST", "/x", "a", "text/plain"), &b);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 415);
  // The file data has a line break in its middle, which must survive: a part ends at a line break
  // followed by the boundary, not at the first line break.
  std::string mp = "--B\r\nContent-Disposition: form-data; name=\"pic_type\"\r\n\r\nlogo\r\n--B\r\n"
                   "Content-Disposition: form-data; name=\"pic\"; filename=\"../a b.jpg\"\r\n\r\n\x01\r\n\x02\r\n--B--\r\n";
  EXPECT_FALSE(BindBody(Req("POST", "/x", mp, "multipart/form-data; boundary=B"), &b));
  ASSERT_NE(b.File("pic"), nullptr);
  // The name is kept just as the client sent it. Directory parts are dropped later, by
  // PlacePicture.
  EXPECT_EQ(b.File("pic")->filename, "../a b.jpg");
  EXPECT_EQ(b.File("pic")->data, "\x01\r\n\x02");
  EXPECT_EQ(b.fields["pic_type"], "logo");
  EXPECT_TRUE(BindBody(Req("POST", "/x", "--B\r\nbroken", "multipart/form-data; boundary=B"), &b));
}

// Page numbers start at 1, so page 3 of 20 has offset (3 - 1) * 20 = 40. Both parameters go
// together, and leaving out both means no paging and no error. At the upper bound, page 100001 of
// 10000 gives offset 1000000000 and is accepted; page 100002 would give 1000010000 and is refused.
TEST(ConsoleFrame, Pagination) {
  struct Case {
    const char* query;
    bool has_page;
    int64_t limit, offset;
    const char* error;
  } cases[] = {
      {"", false, 0, 0, nullptr},
      {"?page_no=3&page_size=20", true, 20, 40, nullptr},
      {"?page_no=2", false, 0, 0, "invalid pagination params"},
      {"?page_no=0&page_size=10", false, 0, 0, "invalid pagination params"},
      {"?page_no=1&page_size=ten", false, 0, 0, "strconv.Atoi: parsing \"ten\": invalid syntax"},
      {"?page_no=1&page_size=99999999999999999999", false, 0, 0,
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      // Bounded where they are parsed: no page size or offset that overflows
      // or that reaches past the bounds of every list.
      {"?page_no=1&page_size=4611686018427387904", false, 0, 0, "invalid pagination params"},
      {"?page_no=4611686018427387904&page_size=2", false, 0, 0, "invalid pagination params"},
      {"?page_no=9223372036854775807&page_size=10000", false, 0, 0, "invalid pagination params"},
      {"?page_no=1&page_size=10001", false, 0, 0, "invalid pagination params"},
      {"?page_no=100002&page_size=10000", false, 0, 0, "invalid pagination params"},
      {"?page_no=100001&page_size=10000", true, 10000, 1000000000, nullptr},
      {"?page_no=1&page_size=10000", true, 10000, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto p = GetPagination(Req("GET", std::string("/x") + c.query));
    EXPECT_EQ(p.page.has_value(), c.has_page) << c.query;
    if (p.page) {
      EXPECT_EQ(p.page->Limit(), c.limit);
      EXPECT_EQ(p.page->Offset(), c.offset);
    }
    if (c.error) {
      ASSERT_TRUE(p.error) << c.query;
      EXPECT_EQ(p.error->http, 400);
      EXPECT_EQ(p.error->code, 107);
      EXPECT_EQ(p.error->reason, c.error);
    }
  }
}

TEST(ConsoleFrame, FlagsAndInputRules) {
  // These flags are lenient and regardless of case; other text counts as off and is not reported
  // as an error.
  for (const char* on : {"1", "t", "Y", "yes", "TRUE"}) EXPECT_TRUE(ParseFlag(on)) << on;
  for (const char* off : {"", "0", "on", "truee", "no"}) EXPECT_FALSE(ParseFlag(off)) << off;
  EXPECT_TRUE(PasswordCharsOk("aZ9~!@#%&_<>,/|{}\\.+$*()^?[]"));
  for (const char* bad : {"a b", "a-b", "a=b", "a:b", "ä"}) EXPECT_FALSE(PasswordCharsOk(bad)) << bad;
  // The three umlauts take two bytes each in UTF-8, so 10 bytes count as 7 characters.
  EXPECT_EQ(CharCount("äöü1234"), 7u);
  EXPECT_TRUE(EmailOk("a.b-c_d@x-y.example.com"));
  // The domain needs a dot and no empty label, the part before @ must not be empty, and spaces are
  // refused.
  for (const char* bad : {"a@b", "a b@c.de", "@c.de", "a@c..de"}) EXPECT_FALSE(EmailOk(bad)) << bad;
}

TEST(ConsoleFrame, TokensAndBearer) {
  TokenRepo repo("key-1");
  auto t = repo.New("7-ops-east", 1000);
  ASSERT_TRUE(t.ok());
  // Issued at 1000 and good for 1800 seconds.
  EXPECT_EQ(t->second, 2800);
  EXPECT_TRUE(repo.Validate(t->first, 2799).ok());
  // The expiry second itself is already too late, unlike the company expiry, where that second
  // still counts as valid.
  auto late = repo.Validate(t->first, 2800);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "token is expired");
  EXPECT_FALSE(TokenRepo("key-2").Validate(t->first, 1500).ok());
  auto nbf = utils::jwt::SignHS256({{"iss", "x"}, {"nbf", 99999999999}}, "key-1");
  EXPECT_EQ(repo.Validate(*nbf).error().message, "token is not yet valid");
  // 299 seconds left calls for a renewal, exactly 300 does not.
  EXPECT_TRUE(NeedsRenewal(1299, 1000));
  EXPECT_FALSE(NeedsRenewal(1300, 1000));
  // Issued at the current time, because CheckBearer takes no time argument and the token from 1000
  // would be expired.
  auto good = repo.New("7-ops-east");
  struct Case {
    std::string header;
    const char* reason;
  } cases[] = {{"", "No authorization header"},
               {"Bearer", "Authorization header is malformat"},
               {"bearer " + good->first, "Authorization header is malformat"},
               {"Bearer  " + good->first, "Authorization header is malformat"},
               {"Bearer " + good->first + " x", "Authorization header is malformat"},
               {"Bearer abc", "token is not a compact JWT"},
               {"Bearer " + good->first, nullptr}};
  for (const auto& c : cases) {
    auto b = CheckBearer(c.header, repo);
    if (!c.reason) {
      EXPECT_FALSE(b.error);
      EXPECT_EQ(b.claims["iss"], "7-ops-east");
      continue;
    }
    ASSERT_TRUE(b.error) << c.header;
    EXPECT_EQ(b.error->http, 401);
    EXPECT_EQ(b.error->reason, c.reason) << c.header;
  }
}

// The full text is compared, so a new, renamed or moved field fails here. The password is set on
// the user to show that it never enters the record, and the unset create_at comes out as
// -62135596800, the start of year 1 in Unix seconds.
TEST(ConsoleFrame, UserRecordGolden) {
  User u;
  u.id = "5f0c";
  u.user_name = "ann";
  u.email = "ann@example.com";
  u.password = "secret-digest";
  u.company_role = 3;
  u.update_at = TimePoint(std::chrono::seconds(1700000000));
  EXPECT_EQ(NewUser(u, std::nullopt, Absent::kNull).dump(),
            R"({"id":"5f0c","username":"ann","product_code":"","language":"","time_zone":0,"email":"ann@example.com",)"
            R"("phone_number":"","pic_url":"","account":"","role":0,"company_role":3,"sg_id":"","company_id":"",)"
            R"("company":"","online":0,"in_blacklist":false,"create_at":-62135596800,"update_at":1700000000,)"
            R"("security_group":null})");
  auto company = NewUser(u, std::nullopt, Absent::kOmit);
  EXPECT_FALSE(company.contains("security_group"));
  EXPECT_EQ(company.dump().find("secret"), std::string::npos);
  // A group that is given is written even under kOmit, which matters just when there is none.
  EXPECT_EQ(NewUser(u, nlohmann::ordered_json{{"id", "sg1"}}, Absent::kOmit)["security_group"]["id"], "sg1");
  EXPECT_EQ(Rfc3339(1767225600), "2026-01-01T00:00:00Z");
  EXPECT_EQ(Rfc3339(0), "1970-01-01T00:00:00Z");
  // A key of both is written once, at the reply's place.
  EXPECT_EQ(Extend({{"a", 1}, {"b", 2}}, {{"c", 3}, {"a", 4}}).dump(), R"({"b":2,"c":3,"a":4})");
}

TEST(ConsoleFrame, PictureNames) {
  EXPECT_EQ(RotatedName("photo.jpg"), "photo_rotate.jpg");
  EXPECT_EQ(RotatedName("logo.png"), "logo_rotate.png");
  // With more than one dot the name is not split: the suffix goes after the whole name. A name
  // without a dot gets .jpg as well.
  EXPECT_EQ(RotatedName("my.photo.jpg"), "my.photo.jpg_rotate.jpg");
  EXPECT_EQ(RotatedName("noext"), "noext_rotate.jpg");
  // The folder ends in the first character of the id, here a, and the file name is the id plus the
  // last path element of the client's name, so ../../etc/ does not reach the path.
  auto place = PlacePicture("/pics", "logo", "abc", "../../etc/x.jpg");
  EXPECT_EQ(place.folder, "/pics/img/logo/a/");
  EXPECT_EQ(place.name, "abc_x.jpg");
  EXPECT_EQ(place.published_prefix, "/static/img/logo/a/");
  // The type becomes a folder name in that path, so dot names and both kinds of slash are refused.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(ValidPicType(bad)) << bad;
  EXPECT_TRUE(ValidPicType("company_logo"));
}

}  // namespace
}  // namespace tarni::admin::console
