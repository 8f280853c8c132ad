#pragma once
// One e-mail and its wire form.
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utils/status/status.h"

namespace tarni::notification::email {

struct Mailbox {
  std::string name;     // display name, may be empty
  std::string address;  // "user@host"
};

struct Message {
  Mailbox From;
  std::vector<std::string> To;
  std::string Subject;
  std::string Body;
  std::string BodyContentType = "text/html";

  // The recipients in list order.
  const std::vector<std::string>& Tolist() const { return To; }
  // The wire form (headers and body, CR LF line ends in the headers), with
  // the Date header taken from `now` in the local zone.
  std::string Bytes(std::time_t now) const;
  std::string Bytes() const { return Bytes(std::time(nullptr)); }
};

// A mail address fit for an SMTP envelope and a header: "local@domain",
// both parts non-empty, no blanks, control characters (CR, LF ...) or any
// of <>()[],;:"\ . Bytes from 0x80 (UTF-8) are allowed.
utils::Status ValidateAddress(std::string_view address);

// "From" header value: "<addr>", "\"Name\" <addr>" (printable ASCII name,
// quotes and backslashes escaped) or "=?UTF-8?B?..?= <addr>".
std::string FormatMailbox(const Mailbox& m);

// Standard base64 with padding, and its decoder (false on bad input).
std::string Base64Encode(std::string_view in);
bool Base64Decode(std::string_view in, std::string* out);

// Data-phase form of a message: every line ended by CR LF, a leading dot
// doubled, and the final "." line.
std::string DotStuff(std::string_view data);

}  // namespace tarni::notification::email
