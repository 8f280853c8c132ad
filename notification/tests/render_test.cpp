// The template renderer's escaping by context and its strictness, and the
// shared formatting helpers.
#include <gtest/gtest.h>

#include "notification/models/render.h"
#include "notification/models/texts.h"

namespace tarni::notification::models {
namespace {

// Errors are returned as marker text, so a comparison with the expected output fails and shows the
// message. A parse error is also reported here, whereas an execution error is visible only through
// the returned text.
std::string Render(const std::string& tpl, const Fields& f) {
  auto t = Template::Parse(tpl, "t.html");
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message);
  if (!t.ok()) return "<parse error>";
  auto out = t->Execute(f);
  return out.ok() ? *out : "<exec error: " + out.error().message + ">";
}

// The same field is escaped differently depending on its place. A value filling a whole link keeps
// its URL syntax, so "a=1&b=2" only has the ampersand turned into an entity, while a value inside
// a query is percent-encoded: "a b&c" becomes "a%20b%26c". A link with a refused scheme becomes
// "#", even when capitals, a leading blank or a tab disguise it, and an unsuitable style value
// becomes empty.
TEST(Render, EscapesByContext) {
  struct Case {
    const char* name;
    std::string tpl;
    std::string value;
    std::string want;
  } cases[] = {
      {"text", "<p>{{V}}</p>", "<b>x</b> & \"y\"", "<p>&lt;b&gt;x&lt;/b&gt; &amp; &#34;y&#34;</p>"},
      {"attribute", "<td title=\"{{V}}\">", "a\" onclick=\"x", "<td title=\"a&#34; onclick=&#34;x\">"},
      {"single-quoted attribute", "<td title='{{V}}'>", "a'b", "<td title='a&#39;b'>"},
      {"http link", "<a href=\"{{V}}\">", "https://h/x?a=1&b=2", "<a href=\"https://h/x?a=1&amp;b=2\">"},
      {"mailto link", "<a href=\"{{V}}\">", "mailto:a@b.c", "<a href=\"mailto:a@b.c\">"},
      {"relative link", "<a href=\"{{V}}\">", "/path/x", "<a href=\"/path/x\">"},
      {"javascript link", "<a href=\"{{V}}\">", "javascript:alert(1)", "<a href=\"#\">"},
      {"javascript in capitals with blanks", "<a class=\"b\" href=\"{{V}}\">", " JaVa\tScRiPt:alert(1)",
       "<a class=\"b\" href=\"#\">"},
      {"data link", "<img src=\"{{V}}\">", "data:text/html;base64,xx", "<img src=\"#\">"},
      {"vbscript link", "<a HREF='{{V}}'>", "vbscript:x", "<a HREF='#'>"},
      {"inside a link", "<a href=\"https://h/?q={{V}}\">", "a b&c", "<a href=\"https://h/?q=a%20b%26c\">"},
      {"style keyword", "<a style=\"display: {{V}};\">", "inline-block", "<a style=\"display: inline-block;\">"},
      {"style injection", "<a style=\"display: {{V}};\">", "x;background:url(j)", "<a style=\"display: ;\">"},
      {"entity kept as text", "<p>{{V}}</p>", "80%&#10;95%", "<p>80%&amp;#10;95%</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.tpl, {{"V", c.value}}), c.want) << c.name;
}

TEST(Render, RefusesPlacesThatCannotBeEscaped) {
  // These are refused by Parse, before a value is known, so a template with such a place cannot be
  // used even with harmless data.
  const char* bad[] = {
      "<a {{V}}>",                    // attribute name position
      "<a href={{V}}>",               // unquoted value
      "<a onclick=\"{{V}}\">",        // event handler
      "<script>var a = '{{V}}';</script>",
      "<style>p { color: {{V}} }</style>",
      "<!-- {{V}} -->",
      "<p>{{V</p>",                   // unclosed
      "<p>{{1V}}</p>",                // bad name
      "<p title=\"x",                 // ends inside a tag
  };
  for (const char* t : bad) EXPECT_FALSE(Template::Parse(t, "t.html").ok()) << t;
  // After a script element ends, text places work again.
  EXPECT_EQ(Render("<script>1</script><p>{{V}}</p>", {{"V", "<"}}), "<script>1</script><p>&lt;</p>");
}

TEST(Render, UnknownFieldIsAnExecutionError) {
  // Parsing accepts both names, since the set of fields is known only when Execute is called.
  auto t = Template::Parse("<p>{{UiHello}} {{Missing}}</p>", "t.html");
  ASSERT_TRUE(t.ok());
  auto out = t->Execute({{"UiHello", "x"}});
  ASSERT_FALSE(out.ok());
  // The message has to name the missing field, so that the faulty place in a template can be
  // found.
  EXPECT_NE(out.error().message.find("Missing"), std::string::npos);
}

TEST(Texts, Helpers) {
  // The sign is reversed between input and text: -8 gives +08:00 and 5 gives -05:00. Single digits
  // are padded to two, and zero is written with a plus.
  struct Z {
    int64_t h;
    const char* want;
  } zones[] = {{0, "(GMT +00:00)"}, {-8, "(GMT +08:00)"}, {5, "(GMT -05:00)"}, {-10, "(GMT +10:00)"},
               {9, "(GMT -09:00)"}, {10, "(GMT -10:00)"}, {-12, "(GMT +12:00)"}};
  for (const auto& z : zones) EXPECT_EQ(GetTimeZone(z.h), z.want) << z.h;
  // Values below 1024, negative ones included, stay in bytes without decimals. The unit is chosen
  // before rounding: 1048575 is still below one MB, so it is divided by 1024 and 1023.999 is
  // printed as 1024.00KB.
  struct U {
    int64_t n;
    const char* want;
  } units[] = {{-5, "-5B"}, {1023, "1023B"}, {1024, "1.00KB"}, {1536, "1.50KB"}, {1048575, "1024.00KB"},
               {1073741824, "1.00GB"}, {1099511627776, "1.00TB"}, {5 * 1048576 + 524288, "5.50MB"}};
  for (const auto& u : units) EXPECT_EQ(MathChangeUnit(u.n), u.want) << u.n;
  // A letter after a hyphen or a blank is raised, but one after an underscore is not.
  EXPECT_EQ(TitleCase("my-mail"), "My-Mail");
  EXPECT_EQ(TitleCase("tarni"), "Tarni");
  EXPECT_EQ(TitleCase("acme corp_x"), "Acme Corp_x");
}

}  // namespace
}  // namespace tarni::notification::models
