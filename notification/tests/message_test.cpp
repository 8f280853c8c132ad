// The wire form of a message: headers, encoded words, address checks and
// the data-phase transparency.
#include <gtest/gtest.h>

#include "notification/email/message.h"

namespace tarni::notification::email {
namespace {

// The date is checked for second 0 of the epoch, so the test depends on a fixed clock value and a
// fixed zone. The long subject mixes UTF-8 and ASCII to show that one encoded word holds all of
// it, without a fold.
TEST(Message, Headers) {
  Message m;
  m.From = {"", "a@x.test"};
  m.To = {"b@x.test", "c@x.test"};
  m.Subject = "包裹 a.txt 已经上传完成, a long subject that is not folded even past seventy-eight characters";
  m.Body = "<p>x</p>";
  // Pins the zone before Bytes formats the date, because the expected text ends in +0000. Without
  // tzset the C library may go on using a zone it read earlier.
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string w = m.Bytes(0);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // message begins with exactly these three headers in this order.
  EXPECT_EQ(w.rfind("From: <a@x.test>\r\nDate: Thu, 01 Jan 1970 00:00:00 +0000\r\nTo: b@x.test,c@x.test\r\n", 0), 0u) << w;
  EXPECT_NE(w.find("\r\nSubject: =?UTF-8?B?" + Base64Encode(m.Subject) + "?=\r\n"), std::string::npos);
  EXPECT_NE(w.find("\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n" + Base64Encode("<p>x</p>") + "\r\n"),
            std::string::npos)
      << w;
}

// The body travels in base64 lines of 76 characters whatever it holds: a
// line of 5,000 bytes, UTF-8, bare CR and LF, a line that is a lone dot.
TEST(Message, BodiesInShortBase64Lines) {
  // The 57-byte body encodes to 57 / 3 * 4 = 76 characters, exactly one full line. The empty body
  // checks that nothing at all still decodes to nothing.
  const std::string bodies[] = {std::string(5000, 'x'), "包裹已经上传完成 — naïve ✓\n" + std::string(3000, 'y'),
                                "a\r\n.\r\nb\rc\nd", "", std::string(57, 'z')};
  for (const auto& body : bodies) {
    Message m;
    m.From = {"", "a@x.test"};
    m.To = {"b@x.test"};
    m.Body = body;
    const std::string w = m.Bytes(0);
    const size_t at = w.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    std::string text = w.substr(at + 4), joined;
    size_t from = 0;
    // Each step takes the text up to the next CR LF and jumps over those two bytes, so the loop
    // ends only when the whole body consists of terminated lines.
    while (from < text.size()) {
      size_t end = text.find("\r\n", from);
      ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
      EXPECT_LE(end - from, 76u);
      for (size_t i = from; i < end; ++i) EXPECT_LT(static_cast<unsigned char>(text[i]), 0x80u);
      joined += text.substr(from, end - from);
      from = end + 2;
    }
    std::string back;
    ASSERT_TRUE(Base64Decode(joined, &back));
    EXPECT_EQ(back, body);
  }
}

// Three forms are possible: an empty name gives the address alone, printable ASCII is quoted with
// backslashes before quotes and backslashes, and other names become a base64 encoded word.
TEST(Message, DisplayNames) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"", "<s@x.test>"},
      {"Tarni Mailer", "\"Tarni Mailer\" <s@x.test>"},
      {"A \"q\" \\ b", "\"A \\\"q\\\" \\\\ b\" <s@x.test>"},
      {"泰尼", "=?UTF-8?B?" + Base64Encode("泰尼") + "?= <s@x.test>"},
      // A line break never reaches the header: the name is encoded.
      {"x\r\nBcc: e@x.test", "=?UTF-8?B?" + Base64Encode("x\r\nBcc: e@x.test") + "?= <s@x.test>"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatMailbox({c.name, "s@x.test"}), c.want) << c.name;
}

TEST(Message, AddressChecks) {
  for (const char* ok : {"a@x.test", "first.last+tag@sub.x.test", "用户@x.test"}) EXPECT_TRUE(ValidateAddress(ok).ok()) << ok;
  for (const char* bad : {"", "a", "@x.test", "a@", "a@b@c", "a b@x.test", "a@x.test\r\nBcc: e@x.test", "a@x.test\n",
                          "<a@x.test>", "a,b@x.test", "\"a\"@x.test", "a@x.test;"})
    EXPECT_FALSE(ValidateAddress(bad).ok()) << bad;
}

// In the first input the bare LF and the bare CR each become CR LF, and a line starting with a dot
// gets one more dot. The unfinished last line "d" is closed before the final lone dot; empty input
// yields only that dot line.
TEST(Message, DotStuffingAndLineEnds) {
  EXPECT_EQ(DotStuff("a\n.b\r\n..c\rd"), "a\r\n..b\r\n...c\r\nd\r\n.\r\n");
  EXPECT_EQ(DotStuff(".\r\n"), "..\r\n.\r\n");
  EXPECT_EQ(DotStuff(""), ".\r\n");
}

TEST(Message, Base64) {
  // Lengths 0 to 4 cover each padding form. The last string needs its explicit length, since its
  // first byte is zero and would end a C string.
  for (const std::string& s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                               std::string("abcd"), std::string("\x00\xff\x10", 3)}) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(s), &back));
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(Base64Encode("Password:"), "UGFzc3dvcmQ6");
  std::string out;
  // Refused are a length that is no multiple of four, three padding signs, data after padding, and
  // characters outside the alphabet.
  for (const char* bad : {"abc", "a===", "ab=c", "@@@@"}) EXPECT_FALSE(Base64Decode(bad, &out)) << bad;
}

}  // namespace
}  // namespace tarni::notification::email
