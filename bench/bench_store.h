// A store for the benchmarks of tarvexctl serve: N exchanges with R daily
// runs each (M modules a run, unchanged images hard-linked as backup links
// them, a change every 10th run, a failed read every 37th), written
// directly, without the flushes of a real run: a bench fixture.
#pragma once

#include <string>

// Builds the store in `root` (exchange-000, exchange-001, ...), the newest
// run ending now; exits the program when a file cannot be made.
void build_store(const std::string& root, int nExchanges, int nRuns, int nModules);
