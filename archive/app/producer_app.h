#pragma once
// The archive producer: the HTTP front of the archive queue. Each of its
// three routes decodes one job record, publishes it as a queue event and
// answers once the broker has confirmed it. Every answer is the envelope
// {"data":...}.
#include <string>

#include "archive/app/queue.h"
#include "utils/utils/http/server.h"

namespace tarni::archive {

// The router with its middleware, the not-found answer and the three
// routes, which require the nodes' enqueue key ([rpc] enqueue_key in the
// header x-tarni-enqueue-key; an empty key refuses every job).
utils::http::Router BuildProducerRouter(Producer& producer, const std::string& enqueue_key);

// The whole producer program: its exit status (1 when it cannot start).
int RunProducerProgram();

}  // namespace tarni::archive
