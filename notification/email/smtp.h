#pragma once
// A small SMTP client on OpenSSL: plain SMTP upgraded by STARTTLS when the
// server offers it, or implicit TLS; AUTH PLAIN and AUTH LOGIN; bounded
// waits for the connection, for each reply and for the whole send.
#include <chrono>
#include <string>

#include "notification/email/message.h"
#include "utils/utils/status/status.h"

namespace tarni::notification::email {

enum class AuthMech { kNone, kPlain, kLogin };

struct Auth {
  AuthMech mech = AuthMech::kNone;
  std::string identity;  // PLAIN only
  std::string username;
  std::string password;
  std::string host;  // the host the credentials are meant for
};

struct Limits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds reply{60'000};
  std::chrono::milliseconds total{300'000};
};

struct Endpoint {
  std::string host;
  int port = 0;
  bool implicit_tls = false;
};

// Delivers `msg` (envelope sender msg.From.address, recipients msg.Tolist())
// to the server. The first failing step's error is the result; its message
// is the server's reply ("550 5.1.1 no such user") or the client's own text
// ("unencrypted connection", "smtp: server doesn't support AUTH", a TLS or
// socket error, a time-out). Every address is checked before connecting.
// TLS writes go through write(2): the process must ignore SIGPIPE (the
// notification program does), or a server closing mid-write ends it.
utils::Status Send(const Endpoint& ep, const Auth& auth, const Message& msg, const Limits& limits = {});

// True for the names the client treats as this machine (credentials may
// then travel without TLS): "localhost", "127.0.0.1", "::1".
bool IsLocalHost(const std::string& host);

}  // namespace tarni::notification::email
