/*
 * Turns template text into a list of literal pieces and named fields, then joins them again with
 * each field value escaped for its place. Parse walks the HTML with a small state machine and
 * stores a context with each field, so badly placed fields are found before any data is seen.
 * Execute relies on those stored contexts to pick the escaper and does not look at the HTML again.
 * RenderFile runs both steps on a freshly read file and records which stage failed.
 */
#include "notification/models/render.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace tarni::notification::models {

namespace {
using utils::Error;

std::string Lower(std::string_view s) {
  std::string o(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of UTF-8 text can be where char is signed.
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

bool IsUrlAttr(const std::string& n) {
  return n == "href" || n == "src" || n == "action" || n == "background" || n == "cite" || n == "formaction" ||
         n == "poster" || n == "srcset" || n == "xlink:href";
}

// Encodes byte by byte, so "a b/c" becomes "a%20b%2Fc": the blank is 0x20, giving the digits 2 and
// 0. Slashes are encoded too, so a value cannot add path levels. The result holds no HTML special
// characters, which is why Execute adds it without EscapeHtml.
std::string PercentPart(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string o;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      o += static_cast<char>(c);
    } else {
      o += '%';
      o += kHex[c >> 4];
      o += kHex[c & 15];
    }
  }
  return o;
}

// Style values are limited to a plain keyword or length list.
std::string SafeStyle(std::string_view s) {
  // One character outside the list empties the whole value: "12px" is kept, "url(x)" gives "".
  // Colon and semicolon are not in the list, so a value cannot begin another declaration.
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == ' ' || c == '-' || c == '#' || c == '%' || c == '.' || c == ',')) return "";
  return std::string(s);
}
}  // namespace

// A single pass over the input, so the ampersands it writes are not escaped again. Both quote
// characters are replaced, which lets the result stand in either kind of quoted attribute. A NUL
// byte becomes the Unicode replacement character.
std::string EscapeHtml(std::string_view s) {
  std::string o;
  o.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&#34;"; break;
      case '\'': o += "&#39;"; break;
      case '\0': o += "\xEF\xBF\xBD"; break;
      default: o += c;
    }
  }
  return o;
}

std::string FilterUrl(std::string_view s) {
  // Browsers ignore leading blanks and controls and any tab or line break
  // inside the scheme, so the test sees the URL as they will.
  std::string probe;
  for (unsigned char c : s)
    if (c > 0x20 && c != 0x7f) probe += static_cast<char>(c);
  size_t colon = probe.find(':');
  size_t stop = probe.find_first_of("/?#");
  // A colon marks a scheme only if it comes before any slash, question mark or hash: "a/b:c" is a
  // relative path and passes, while "java", a tab and "script:x" is tested as "javascript" and
  // gives "#". The probe serves the test alone; what is returned is the original text, escaped.
  if (colon != std::string::npos && (stop == std::string::npos || colon < stop)) {
    std::string scheme = Lower(probe.substr(0, colon));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return "#";
  }
  return EscapeHtml(s);
}

utils::Result<Template> Template::Parse(std::string_view t, const std::string& name) {
  Template out;
  out.name_ = name;
  enum class St { kText, kTag, kAttrName, kAfterName, kValue, kRaw, kComment } st = St::kText;
  std::string literal, attr, raw_end;
  char quote = 0;
  bool value_start = false;
  size_t line = 1;
  auto err = [&](const std::string& why) {
    return Error::Invalid("template " + name + ":" + std::to_string(line) + ": " + why);
  };
  for (size_t i = 0; i < t.size();) {
    // Tested before the state machine sees the character, so a field is recognised in every state
    // and the switch below decides whether it may stand there.
    if (t.compare(i, 2, "{{") == 0) {
      size_t end = t.find("}}", i + 2);
      if (end == std::string_view::npos) return err("unclosed {{");
      std::string f(t.substr(i + 2, end - i - 2));
      while (!f.empty() && f.front() == ' ') f.erase(0, 1);
      while (!f.empty() && f.back() == ' ') f.pop_back();
      if (f.empty() || !(std::isalpha(static_cast<unsigned char>(f[0])) || f[0] == '_')) return err("bad field name \"" + f + "\"");
      for (unsigned char c : f)
        if (!(std::isalnum(c) || c == '_')) return err("bad field name \"" + f + "\"");
      Ctx ctx;
      switch (st) {
        case St::kText: ctx = Ctx::kText; break;
        case St::kValue:
          // Without quotes, a blank in the inserted value would end the attribute and the rest
          // would be read as further attributes.
          if (quote == 0) return err("field " + f + " in an unquoted attribute value");
          if (attr.rfind("on", 0) == 0) return err("field " + f + " in the event handler " + attr);
          if (IsUrlAttr(attr)) ctx = value_start ? Ctx::kUrlStart : Ctx::kUrlPart;
          else if (attr == "style") ctx = Ctx::kStyle;
          else ctx = Ctx::kAttr;
          break;
        case St::kRaw: return err("field " + f + " inside a script or style element");
        case St::kComment: return err("field " + f + " inside a comment");
        default: return err("field " + f + " inside a tag");
      }
      // The text gathered so far goes in before the field to keep the order of the output. The
      // clear is needed because a moved-from string has no specified content.
      if (!literal.empty()) out.pieces_.push_back({std::move(literal), "", Ctx::kText});
      literal.clear();
      out.pieces_.push_back({"", f, ctx});
      value_start = false;
      i = end + 2;
      continue;
    }
    char c = t[i];
    if (c == '\n') ++line;
    literal += c;
    // From here on, i points at the character after c. The lookaheads below depend on that, and
    // the raw text case uses i - 1 to get back to the "<".
    ++i;
    switch (st) {
      case St::kText:
        if (c == '<') {
          if (t.compare(i, 3, "!--") == 0) {
            st = St::kComment;
          } else if (i < t.size() && (std::isalpha(static_cast<unsigned char>(t[i])) || t[i] == '/' || t[i] == '!')) {
            size_t j = i + (t[i] == '/' ? 1 : 0);
            size_t k = j;
            while (k < t.size() && std::isalnum(static_cast<unsigned char>(t[k]))) ++k;
            std::string tag = Lower(t.substr(j, k - j));
            // For these four elements the content is not read as markup until the closing tag, so
            // a field in a title or textarea is refused just as in a script. A closing tag leaves
            // raw_end empty. A "<" not followed by a letter, slash or exclamation mark, as in "a <
            // b", stays plain text.
            raw_end = (t[i] != '/' && (tag == "script" || tag == "style" || tag == "textarea" || tag == "title"))
                          ? "</" + tag : "";
            literal.append(t.substr(i, k - i));
            i = k;
            st = St::kTag;
          }
        }
        break;
      case St::kComment:
        if (c == '>' && literal.size() >= 3 && literal.compare(literal.size() - 3, 3, "-->") == 0) st = St::kText;
        break;
      case St::kRaw:
        if (c == '<' && Lower(t.substr(i - 1, raw_end.size())) == raw_end) {
          literal.append(t.substr(i, raw_end.size() - 1));
          i += raw_end.size() - 1;
          st = St::kTag;
          // Must be cleared, or the ">" of this closing tag would lead back into kRaw.
          raw_end.clear();
        }
        break;
      case St::kTag:
      case St::kAfterName:
        if (c == '>') {
          st = raw_end.empty() ? St::kText : St::kRaw;
        } else if (c == '=' && st == St::kAfterName) {
          st = St::kValue;
          quote = 0;
          value_start = true;
          while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n')) literal += t[i++];
          if (i < t.size() && (t[i] == '"' || t[i] == '\'')) {
            quote = t[i];
            literal += t[i++];
          }
        } else if (!std::isspace(static_cast<unsigned char>(c)) && c != '/') {
          attr = Lower(std::string(1, c));
          st = St::kAttrName;
        }
        break;
      case St::kAttrName:
        if (c == '=' || std::isspace(static_cast<unsigned char>(c)) || c == '>' || c == '/') {
          st = St::kAfterName;
          --i;  // look at this character again in the after-name state
          // The character has already been added to the literal and, if a line break, counted.
          // Both are undone because it is about to be read a second time.
          literal.pop_back();
          if (c == '\n') --line;
        } else {
          attr += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        break;
      case St::kValue:
        value_start = false;
        // A quoted value ends only at the quote that opened it, so a ">" inside it is content. An
        // unquoted one ends at white space or at ">", which closes the tag as well.
        if ((quote && c == quote) || (!quote && (std::isspace(static_cast<unsigned char>(c)) || c == '>'))) {
          st = c == '>' ? (raw_end.empty() ? St::kText : St::kRaw) : St::kTag;
        }
        break;
    }
  }
  // A script element that is never closed ends in kRaw and is reported here too.
  if (st != St::kText) return err("template ends inside a tag, comment or element");
  if (!literal.empty()) out.pieces_.push_back({std::move(literal), "", Ctx::kText});
  return out;
}

utils::Result<std::string> Template::Execute(const Fields& fields) const {
  std::string out;
  for (const auto& p : pieces_) {
    if (p.field.empty()) {
      out += p.literal;
      continue;
    }
    auto it = fields.find(p.field);
    // The first missing field ends the run and the partial output is dropped. Entries in the map
    // that no place names are ignored.
    if (it == fields.end())
      return Error::NotFound("template " + name_ + ": the field " + p.field + " is not in the mail's data");
    switch (p.ctx) {
      case Ctx::kText:
      case Ctx::kAttr: out += EscapeHtml(it->second); break;
      case Ctx::kUrlStart: out += FilterUrl(it->second); break;
      case Ctx::kUrlPart: out += PercentPart(it->second); break;
      case Ctx::kStyle: out += EscapeHtml(SafeStyle(it->second)); break;
    }
  }
  return out;
}

// The flag in the error is true for a failure to open, read or parse, and false only when Execute
// fails. An empty file is no error: it parses to no pieces and renders as an empty string.
utils::BasicResult<std::string, RenderError> RenderFile(const std::string& path, const Fields& fields) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return RenderError{true, Error::NotFound("open " + path + ": no such file or not readable")};
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return RenderError{true, Error::Make(utils::ErrorKind::kIo, "read " + path + " failed")};
  auto slash = path.rfind('/');
  // Error messages carry just the file name: "mails/template.html" is reported as "template.html".
  auto tpl = Template::Parse(ss.str(), slash == std::string::npos ? path : path.substr(slash + 1));
  if (!tpl.ok()) return RenderError{true, tpl.error()};
  auto text = tpl->Execute(fields);
  if (!text.ok()) return RenderError{false, text.error()};
  return std::move(*text);
}

}  // namespace tarni::notification::models
