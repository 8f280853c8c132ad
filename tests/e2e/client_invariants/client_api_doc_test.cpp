// docs/client-api.md followed literally: every example request of the page
// (an "http" block: request line, Host "manager" or "transfer", headers, a
// blank line and the body) is sent in the page's order to the real manager
// and transfer program, with its placeholders ("<file id>") filled in, and
// must get the status of the answer block that follows it.
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/e2e/client_invariants/world.h"

namespace tarni::manager::testing {
namespace {

// A status of 0 means that no answer block followed the request. The Host header is kept apart
// from the others because it selects the program to call.
struct Example {
  std::string method, path, host, body;
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 0;  // of the answer block after it
  std::string answer;
  int line = 0;
};

// The http blocks of the page: requests, each with the status of the
// answer block that follows it.
std::vector<Example> ReadExamples(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<Example> out;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    // Only blocks opened with exactly this fence are read; other text and other code blocks are
    // passed over but still counted as lines.
    if (line != "```http") continue;
    std::vector<std::string> block;
    while (std::getline(in, line) && line != "```") {
      ++n;
      block.push_back(line);
    }
    // The inner loop's condition has already consumed the closing fence without counting it, so it
    // is counted here.
    ++n;
    if (block.empty()) continue;
    std::smatch m;
    // A block starting with a status line belongs to the latest request read. If a second answer
    // followed the same request, its status would replace the first and its text would be
    // appended.
    if (std::regex_match(block[0], m, std::regex(R"(HTTP/1\.1 (\d{3}) .*)"))) {
      EXPECT_FALSE(out.empty()) << "answer without a request, line " << n;
      if (out.empty()) continue;
      out.back().status = std::stoi(m[1]);
      // All lines after the status line are kept as they are. The later errno comparison therefore
      // works only where these lines alone form valid JSON.
      for (size_t i = 1; i < block.size(); ++i) out.back().answer += block[i] + "\n";
      continue;
    }
    EXPECT_TRUE(std::regex_match(block[0], m, std::regex(R"((GET|POST|PUT|DELETE) (.+) HTTP/1\.1)")))
        << "line " << n << ": " << block[0];
    Example e;
    e.method = m[1];
    e.path = m[2];
    e.line = n;
    size_t i = 1;
    // Headers end at the first empty line or at the end of the block, and a line without a colon
    // and blank is skipped.
    for (; i < block.size() && !block[i].empty(); ++i) {
      auto colon = block[i].find(": ");
      if (colon == std::string::npos) continue;
      std::string k = block[i].substr(0, colon), v = block[i].substr(colon + 2);
      if (k == "Host") e.host = v;
      else e.headers.emplace_back(k, v);
    }
    // The increment steps over the empty line. If the block ended without one, the index is
    // already past the end and the body stays empty.
    for (++i; i < block.size(); ++i) e.body += block[i] + "\n";
    out.push_back(std::move(e));
  }
  return out;
}

class ClientApiDoc : public ClientWorld {
 protected:
  void SetUp() override {
    // The local stack's client compatibility range (scripts/local/manager.sh).
    SetUpWorld(1, "compatibility_s = 1, compatibility_e = 100, max_available_traffic = " +
                      std::to_string(int64_t{1} << 40));
    // A fatal assertion leaves only the function it stands in, so a failed world setup has to be
    // checked here before users are created in it.
    if (HasFatalFailure()) return;
    sender_ = NewUser("sender");
    recipient_ = NewUser("recipient");
    member_ = NewUser("member");
    Quota(sender_, int64_t{1} << 40, 0);
    // Users must exist before the workspace that lists them, and the transfer programs start once
    // all this is in place.
    ws_ = NewWorkspace(sender_, {recipient_, member_});
    StartTransfers(tdb_->source() + "?parseTime=true", tarni::testing::RequireRedisUrl());
  }
  std::string Fill(std::string text) {
    for (const auto& [k, v] : values_) {
      // The search resumes behind the inserted value, so a value that happened to contain its own
      // placeholder would not be replaced again without end. A placeholder with no value yet stays
      // in the text unchanged.
      for (size_t at = text.find(k); at != std::string::npos; at = text.find(k, at + v.size())) text.replace(at, k.size(), v);
    }
    return text;
  }

  // Takes the values later examples name from an answer.
  void Learn(const Example& e, const Json& answer, const std::string& body) {
    // The body passed in is the example's unfilled text, so it still contains the placeholder that
    // tells whose login this was. A login naming the recipient's account sets the recipient's
    // token and others set the sender's, so a later login replaces an earlier token.
    if (e.path == "/tarni/api/v1/login" && answer.contains("token"))
      values_[body.find("<recipient account>") != std::string::npos ? "<recipient token>" : "<token>"] =
          answer["token"].get<std::string>();
    // The created package must have at least one file, since the first file's id is taken without
    // a check.
    if (e.method == "POST" && e.path == "/tarni/api/v1/packages" && answer.contains("id")) {
      values_["<package id>"] = answer["id"].get<std::string>();
      values_["<file id>"] = answer["files"][0]["Id"].get<std::string>();
    }
    if (e.path == "/tarni/api/v1/retrieve" && answer.contains("id"))
      values_["<retrieve package id>"] = answer["id"].get<std::string>();
  }

  std::string sender_, recipient_, member_, ws_;
  std::map<std::string, std::string> values_;
};

TEST_F(ClientApiDoc, EveryExampleAnswersAsShown) {
  auto examples = ReadExamples(TARNI_CLIENT_API_DOC);
  // Guards against passing with few or no examples when the page's block format changes and the
  // reader no longer recognises it.
  ASSERT_GE(examples.size(), 20u);
  // Only values known in advance are set here; tokens and the ids of packages and files are added
  // by Learn as the answers arrive. The sender's own id stands in for the user who never was a
  // recipient.
  values_ = {{"<account>", accounts_[sender_]},
             {"<password>", "password-of-" + accounts_[sender_]},
             {"<recipient account>", accounts_[recipient_]},
             {"<recipient password>", "password-of-" + accounts_[recipient_]},
             {"<project id>", ws_},
             {"<recipient id>", recipient_},
             {"<member id>", member_},
             {"<id of a user who never was a recipient>", sender_}};
  // The order of the page matters, because an example may use a token or an id that an earlier
  // answer supplied.
  for (const auto& e : examples) {
    SCOPED_TRACE("docs/client-api.md line " + std::to_string(e.line) + ": " + e.method + " " + e.path);
    ASSERT_NE(e.status, 0) << "no answer block";
    // Any host other than "manager" goes to the first transfer program.
    const std::string base = e.host == "manager" ? prog_->Url() : transfers_.front()->Url();
    http::HeaderMap h;
    for (const auto& [k, v] : e.headers) h[k].push_back(Fill(v));
    const std::string body = Fill(e.body);
    // An example without a body passes a null pointer, which differs from passing an empty string.
    const std::string* b = e.body.empty() ? nullptr : &body;
    auto rsp = http::CallJSONText(e.method, base + Fill(e.path), b, &h, std::chrono::seconds(60));
    ASSERT_TRUE(rsp.ok()) << rsp.error().ToString();
    printf("[doc] %s %s -> %d %s\n", e.method.c_str(), e.path.c_str(), rsp->status, rsp->body.c_str());
    EXPECT_EQ(rsp->status, e.status) << rsp->body;
    Json answer = Json::parse(rsp->body, nullptr, false);
    Json shown = Json::parse(e.answer, nullptr, false);
    // The error number is compared only when the page shows a JSON object with one; otherwise the
    // status alone decides.
    if (e.status != 200 && shown.is_object() && shown.contains("errno"))
      EXPECT_EQ(answer.value("errno", int64_t(0)), shown["errno"].get<int64_t>()) << rsp->body;
    Learn(e, answer, e.body);
  }
}

}  // namespace
}  // namespace tarni::manager::testing
