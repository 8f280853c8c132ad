#pragma once
// The HTTP call helpers of the consoles: the same operations, with the same
// behaviour and the same shared transport, as utils/utils/http/client.h.
#include "utils/utils/http/client.h"

namespace tarni::lib::http {

using utils::http::CallAPI;
using utils::http::CallJSONAPI;
using utils::http::CallJSONText;
using utils::http::CallService;
using utils::http::ClientResponse;
using utils::http::DecodeService;
using utils::http::FetchBody;
using utils::http::HeaderMap;
using utils::http::Result;
using utils::http::ServiceAnswer;

}  // namespace tarni::lib::http
