#pragma once
// The answer forms of the zone routes: a service error, a result, or null.
#include "wire/error/error.h"
#include "utils/utils/http/server.h"

namespace tarni::zone::api {

inline void Answer(utils::http::Context& c, const transfer::service::Error& e) {
  transfer::service::CommonRsp rsp;
  rsp.error = e;
  transfer::service::Response(c, rsp, true);
}

template <class T>
void AnswerResult(utils::http::Context& c, const T& v, bool log_answer = true) {
  transfer::service::CommonRsp rsp;
  rsp.SetResult(v);
  transfer::service::Response(c, rsp, log_answer);
}

inline void AnswerNull(utils::http::Context& c) { transfer::service::Response(c, transfer::service::CommonRsp{}, true); }

}  // namespace tarni::zone::api
