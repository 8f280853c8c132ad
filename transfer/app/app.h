#pragma once
// The transfer program: reads its profiles, sets up logging, opens Redis and
// the database, brings the tables up to date, reads its code name from the
// server configuration, connects its managers as watchers, schedules the
// optional archive re-index, starts its pollers and serves the API until
// SIGTERM or SIGINT. A start-up failure ends the program with status 1.
namespace tarni::transfer::app {

// The whole program; returns the exit status after a clean stop.
int Run();

}  // namespace tarni::transfer::app
