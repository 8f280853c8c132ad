#pragma once
// The zone program: reads its profiles, sets up logging, opens Redis and its
// database, brings its tables up to date, reads and checks its identity,
// logs the transfer services it serves and serves the zone API until
// SIGTERM or SIGINT.
//
// Exit status: 2 when the profiles cannot be read or logging cannot be set
// up, 1 for every later start-up failure (the listen address included),
// 0 after a clean stop.
namespace tarni::zone::app {

int Run();

}  // namespace tarni::zone::app
