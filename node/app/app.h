#pragma once
// The node program: reads its three profiles, sets up logging, its local
// database, the task ports and the storage entries, goes online at its zone
// (registering first when it has no account), then serves the node HTTP
// interface until SIGTERM or SIGINT.
//
// Exit status: 2 when the profiles cannot be read or logging cannot be set
// up, 1 for every later start-up failure (an EMERG line names it), 0 after a
// clean stop.
namespace tarni::node::app {

int Run();

}  // namespace tarni::node::app
