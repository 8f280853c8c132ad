// The service clients against a recording loopback server: the exact
// request line, headers and body, and how each kind of answer is reported.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "admin_common/infras/rpc/rpc.h"
#include "admin_common/tests/loopback.h"

namespace tarni::admin::rpc {
namespace {

using testing::Recorder;


// Sends calls through ManageRPC, TransferRPC, NotificationRPC and ZoneRPC to a loopback recorder
// with a canned answer, then checks both sides of the exchange. A call returns once its answer has
// been handled, so the recorder's line, body and headers can be read straight afterwards and
// describe the last request. On the way back an Outcome is either ok, an rpc error taken from the
// server's JSON error answer, or a failure for everything else. The recorder has to outlive the
// calls made to it; one test lets it go first on purpose, to get a port where nothing listens.
ClientOptions Opts(const Recorder& r) { return {r.url(), "svc-key-1", std::chrono::seconds(3)}; }

// An id has to stay one path segment whatever it contains. With its slashes sent as %2F,
// "x/../../zone/Z" remains a workspace id under projects/ and cannot turn into a path to another
// route.
TEST(ServiceClients, IdsAreEscapedAndTheServiceKeyIsSent) {
  Recorder r(200, "{}");
  ManageRPC m(Opts(r));
  struct Case {
    // The closures capture the client by reference, so one table can hold calls to different
    // methods; m has to live until the loop has run them.
    std::function<Outcome<Nothing>()> call;
    const char* line;
    // An empty string means that the request must carry no body at all, which differs from the
    // "{}" sent when both member lists are empty.
    const char* body;
  } cases[] = {
      {[&] { return m.DeleteWorkspace(nullptr, "x/../../zone/Z"); },
       "DELETE /manager_private/api/v1/projects/x%2F..%2F..%2Fzone%2FZ HTTP/1.1", ""},
      {[&] { return m.ReloadCompany("c 1?a=b#f"); }, "POST /manager_private/api/v1/reload_company/c%201%3Fa%3Db%23f HTTP/1.1",
       ""},
      {[&] { return m.DeleteZone("../server_config"); }, "DELETE /manager_private/api/v1/zone/..%2Fserver_config HTTP/1.1",
       ""},
      {[&] { return m.EditWorkspaceMembers(nullptr, "w1", {}, {}); },
       "PUT /manager_private/api/v1/projects/w1/members HTTP/1.1", "{}"},
      {[&] { return m.EditWorkspaceMembers(nullptr, "w1", {"u1"}, {}); },
       "PUT /manager_private/api/v1/projects/w1/members HTTP/1.1", R"({"add_users":["u1"]})"},
      {[&] { return m.EditPassword("u1", "new-pass"); }, "PUT /manager_private/api/v1/password HTTP/1.1",
       R"({"password_new":"new-pass","user_id":"u1"})"},
  };
  for (const auto& c : cases) {
    auto o = c.call();
    EXPECT_TRUE(o.ok()) << c.line << (o.failure ? o.failure->message : "");
    EXPECT_EQ(r.line(), c.line);
    EXPECT_EQ(r.body(), c.body) << c.line;
    EXPECT_TRUE(r.has_header("x-tarni-service-key: svc-key-1")) << r.last();
    // This looks at the first character of the expected body, so the content type is checked just
    // for the cases that send one.
    if (*c.body) EXPECT_TRUE(r.has_header("Content-Type: application/json")) << r.last();
  }
  auto st = m.GetUsersStatus({"a&b", "c"});
  // Each id becomes its own user_id_list parameter followed by '&', which is why the line ends in
  // one and why an empty list below leaves a bare '?'. The '&' inside "a&b" goes out as %26,
  // otherwise it would split the id in two.
  EXPECT_EQ(r.line(), "GET /manager_private/api/v1/user_app_status?user_id_list=a%26b&user_id_list=c& HTTP/1.1");
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(st.value.empty());  // an answer without the key is an empty list
  (void)m.GetUsersStatus({});
  EXPECT_EQ(r.line(), "GET /manager_private/api/v1/user_app_status? HTTP/1.1");

  EditUser only_mail;
  // One field is set and the other eleven go out as null. Both sides are parsed before the
  // comparison, so the order of the keys does not matter.
  only_mail.email = "new@x";
  (void)m.EditUser(nullptr, "u/1", only_mail);
  EXPECT_EQ(r.line(), "PUT /manager_private/api/v1/user/u%2F1 HTTP/1.1");
  EXPECT_EQ(json::Value::parse(r.body()),
            json::Value::parse(R"({"account":null,"username":null,"email":"new@x","language":null,"company":null,
              "company_id":null,"phone_number":null,"role":null,"company_role":null,"sg_id":null,"user_name":null,
              "mobile_phone":null})"));
  // Absent parts go out as null (left as they are); an empty list clears;
  // codes keep their leading zeros.
  (void)m.EditWorkspacePermission(nullptr, "w1", "u1", nullptr, nullptr);
  EXPECT_EQ(r.body(), R"({"permission":null,"permission_codes":null,"user_id":"u1"})");
  // The pointer tells the two cases apart: nullptr gave null above, while the address of an empty
  // vector gives [] below.
  const std::vector<std::string> none, codes = {"001001", "001010"};
  (void)m.EditWorkspacePermission(nullptr, "w1", "u1", nullptr, &none);
  EXPECT_EQ(r.body(), R"({"permission":null,"permission_codes":[],"user_id":"u1"})");
  WorkspaceMemberPermission hidden{3, 10, 20, true, 2};
  (void)m.EditWorkspacePermission(nullptr, "w1", "u1", &hidden, &codes);
  // The flag is a bool in the struct but travels as the number 1.
  EXPECT_EQ(json::Value::parse(r.body())["permission"]["is_hide"], 1);
  EXPECT_EQ(json::Value::parse(r.body())["permission_codes"], json::Value::parse(R"(["001001","001010"])"));
  (void)m.GetUsersPermissions("w1", {"u1", "u,2"});
  // Here the ids share one parameter, joined by plain commas. Each is escaped before joining, so
  // the comma within "u,2" becomes %2C and the list still splits into two ids. The same ids go out
  // again as a JSON array in the body.
  EXPECT_EQ(r.line(), "GET /manager_private/api/v1/projects/w1/members?users=u1,u%2C2 HTTP/1.1");
  EXPECT_EQ(r.body(), R"(["u1","u,2"])");

  // Headers given by the caller are sent under their own names; the calls above pass nullptr and
  // add none.
  HeaderMap h{{"company_id", {"c9"}}, {"operator_id", {"op1"}}};
  (void)m.KickoutUser(&h, "a@x");
  EXPECT_TRUE(r.has_header("company_id: c9"));
  EXPECT_TRUE(r.has_header("operator_id: op1"));
  EXPECT_EQ(r.body(), R"({"account":"a@x"})");
}

// Each block has its own recorder with one fixed answer, closed at the end of the block. A JSON
// body with an errno fills rpc, whatever the HTTP status; a body of another form, an unusable
// success or a broken connection fills failure.
TEST(ServiceClients, ErrorAnswersBecomeRpcErrorsAndOtherBodiesFailures) {
  {
    Recorder r(400, R"({"errno":158})");
    auto o = ManageRPC(Opts(r)).ReloadCompany("c1");
    ASSERT_TRUE(o.rpc.has_value());
    EXPECT_FALSE(o.failure.has_value());
    // The answer has no errmsg, so the reason is printed empty, not replaced by a text for the
    // status.
    EXPECT_EQ(o.rpc->Text(), "<Error(http:400 code:158 reason:)>");
  }
  {
    Recorder r(502, "<html><body>Bad Gateway</body></html>", "text/html");
    auto o = ManageRPC(Opts(r)).ReloadCompany("c1");
    EXPECT_FALSE(o.rpc.has_value());
    ASSERT_TRUE(o.failure.has_value());
    // The 502 page is HTML and holds no errno, so it is reported as a protocol failure and not as
    // an rpc error with status 502.
    EXPECT_TRUE(o.failure->Is(utils::ErrorKind::kProtocol));
  }
  {
    Recorder r(500, R"({"errno":203,"errmsg":"bad password","err_cnt":3})");
    // The salt is raw bytes, and 0xff on its own is not valid UTF-8, so it cannot stand in a JSON
    // string as it is. It is sent as base64: the bytes 01 ff give "Af8=".
    auto o = ManageRPC(Opts(r)).Login(nullptr, LoginReq{"acc", "", "pw", "1", "linux", std::string("\x01\xff", 2)});
    ASSERT_TRUE(o.rpc.has_value());
    EXPECT_EQ(o.rpc->err_cnt, 3);
    EXPECT_EQ(o.rpc->Text(), "<Error(http:500 code:203 reason:bad password)>");
    EXPECT_NE(r.body().find(R"("token_salt":"Af8=")"), std::string::npos) << r.body();
  }
  {
    Recorder r(200, R"({"token":"","expire":5})");
    // The status is 200 and the body is valid JSON, yet an empty token is of no use to the caller,
    // so the client turns this success into a failure.
    auto o = ManageRPC(Opts(r)).Login(nullptr, LoginReq{"acc", "", "pw", "", "", ""});
    ASSERT_TRUE(o.failure.has_value());
    EXPECT_EQ(o.failure->message, "manager login returned empty token");
  }
  {
    Recorder r(500, R"({"errno":299,"errmsg":"The package being transferred is not allowed to be deleted"})");
    auto o = TransferRPC(Opts(r)).DeletePackages({"p1", "p2"}, "admin", "");
    // The package ids travel in the body of the DELETE and the operator in a header, so the path
    // stays the same for any list.
    EXPECT_EQ(r.line(), "DELETE /transfer_private/api/v1/packages HTTP/1.1");
    EXPECT_EQ(r.body(), R"(["p1","p2"])");
    EXPECT_TRUE(r.has_header("Operator: admin"));
    ASSERT_TRUE(o.rpc.has_value());
    EXPECT_EQ(o.rpc->code, 299);
  }
  // Nothing listens: a transport failure.
  int port = 0;
  {
    Recorder gone(200, "{}");
    // The last colon is the one before the port; the first belongs to "http:". The recorder closes
    // at the end of this block, which leaves a port that was in use a moment ago and has no
    // listener now.
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  auto o = NotificationRPC({"http://127.0.0.1:" + std::to_string(port), "k", std::chrono::seconds(2)})
               .MailServerConfigChanged();
  ASSERT_TRUE(o.failure.has_value());
}

// The token is checked by Python's hmac instead of the project's own JWT code, so a mistake shared
// by signing and verifying in that code would still show here.
TEST(ZoneClient, TokenVerifiesWithAnIndependentHs256AndRefusalsAreReported) {
  Zone z;
  z.id = "zone-7";
  z.secret_key = "s3cret";
  {
    Recorder r(401, R"({"errno":101,"errmsg":"unauthorized"})");
    z.host = r.url();
    // The manager code becomes the issuer of the token and the zone's id its audience; the zone's
    // secret_key is part of the signing key.
    ZoneRPC zc(z, "mc-code");
    auto o = zc.GetNode("n/1");
    EXPECT_EQ(r.line(), "GET /zone/api/v1/nodes/n%2F1 HTTP/1.1");
    ASSERT_TRUE(o.rpc.has_value());
    EXPECT_EQ(o.rpc->http_code, 401);
    EXPECT_EQ(o.rpc->code, 101);
    EXPECT_EQ(o.rpc->reason, "unauthorized");
    auto last = r.last();
    auto p = last.find("Authorization: Bearer ");
    ASSERT_NE(p, std::string::npos) << last;
    // "Authorization: Bearer " is 22 characters long, so the token starts at p + 22 and runs to
    // the end of that header line.
    std::string token = last.substr(p + 22, last.find("\r\n", p) - p - 22);
    // Checked by python3's hmac, with the salt followed by the zone's key.
    std::string cmd = "python3 -c 'import sys,hmac,hashlib,base64,json\n"
                      "t=sys.argv[1];k=sys.argv[2].encode();h,c,s=t.split(\".\")\n"
                      "pad=lambda x:x+\"=\"*(-len(x)%4)\n"
                      "ok=hmac.compare_digest(base64.urlsafe_b64encode(hmac.new(k,(h+\".\"+c).encode(),hashlib.sha256).digest()).rstrip(b\"=\").decode(),s)\n"
                      "cl=json.loads(base64.urlsafe_b64decode(pad(c)));hd=json.loads(base64.urlsafe_b64decode(pad(h)))\n"
                      "print(ok, hd[\"alg\"], cl[\"iss\"], cl[\"aud\"], sorted(cl))' " +
                      token + " " + std::string(utils::jwt::kDefaultZoneTokenSalt) + "s3cret";
    std::string out;
    // The script is in single quotes for the shell and uses double quotes inside. If the command
    // cannot be started, out stays empty and the comparison below fails.
    if (FILE* f = popen(cmd.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      pclose(f);
    }
    // The last list holds the names of all claims, so the token has to carry aud and iss and
    // nothing else; a further claim would fail here.
    EXPECT_EQ(out, "True HS256 mc-code ['zone-7'] ['aud', 'iss']\n");
  }
  {
    Recorder r(200, "-1");
    z.host = r.url();
    // The answer is a bare number, not an object, and it is negative: -1 has to come through
    // unchanged. The query goes as a JSON body on a GET.
    auto o = ZoneRPC(z, "mc").GetArchiveStorageSize(json::Value{{"workspace_ids", {"w1"}}});
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o.value, -1);
    EXPECT_EQ(r.line(), "GET /zone/api/v1/get_archive_storage_size HTTP/1.1");
    EXPECT_EQ(r.body(), R"({"workspace_ids":["w1"]})");
  }
  {
    // 18446744073709551615 is the largest unsigned 64-bit value. Read as a signed integer it would
    // not fit, and read as a double it would be rounded, so the field has to be parsed as
    // unsigned.
    Recorder r(200, R"({"total":1,"nodes":[{"id":"n1","is_online":true,"total_storage_size":18446744073709551615}]})");
    z.host = r.url();
    auto o = ZoneRPC(z, "mc").GetNodes();
    ASSERT_TRUE(o.ok()) << (o.failure ? o.failure->message : "");
    ASSERT_EQ(o.value.nodes.size(), 1u);
    EXPECT_EQ(o.value.nodes[0].total_storage_size, 18446744073709551615ull);
  }
  // Without a manager code nothing is sent.
  auto none = ZoneRPC(z, "").GetNodes();
  ASSERT_TRUE(none.failure.has_value());
  // The zone's host still names the last recorder, which is closed by now. An attempt to send
  // would end in a transport error with another text, so this message shows that the check comes
  // first.
  EXPECT_EQ(none.failure->message, "should set tarni manager code first");
}

}  // namespace
}  // namespace tarni::admin::rpc
