#pragma once
// The mail templates: HTML files with "{{Name}}" places for the fields of
// the mail's data record. Every inserted value is escaped for where it
// stands: element text, a quoted attribute value, or a URL attribute (href,
// src ...), whose value must use http, https or mailto (any other scheme
// renders as "#"). A place inside a tag outside a quoted value, in a
// comment, in a script or style element, or in an event-handler attribute
// is a parse error; a field the record lacks is an execution error.
#include <map>
#include <string>
#include <vector>

#include "utils/utils/status/status.h"

namespace tarni::notification::models {

using Fields = std::map<std::string, std::string>;

class Template {
 public:
  enum class Ctx { kText, kAttr, kUrlStart, kUrlPart, kStyle };
  struct Piece {
    std::string literal;  // when field is empty
    std::string field;
    Ctx ctx = Ctx::kText;
  };
  static utils::Result<Template> Parse(std::string_view text, const std::string& name);
  utils::Result<std::string> Execute(const Fields& fields) const;

 private:
  std::string name_;
  std::vector<Piece> pieces_;
};

// Reads and parses the file anew, then executes it. Errors: kNotFound or kIo
// for the file, kInvalidArgument for a parse error (both "parse" errors of
// the caller), kNotFound for an unknown field (execution).
struct RenderError {
  bool parse = false;
  utils::Error error;
};
utils::BasicResult<std::string, RenderError> RenderFile(const std::string& path, const Fields& fields);

// Escapers, shared with tests.
std::string EscapeHtml(std::string_view s);
// The URL as placed at the start of a URL attribute: "#" unless its scheme is
// http, https or mailto (or it has none); escaped for the attribute.
std::string FilterUrl(std::string_view s);

}  // namespace tarni::notification::models
