// A recording stand-in for the five wiringPi functions: every transfer the
// code under test asks for, in order, with the handle it passed.
#pragma once

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "transactions.h"

namespace fake_bus {

struct Config {
    int setup_result = 0;
    int open_result = 3;          // the handle wiringPiI2CSetup returns
    std::deque<int> read_results; // in turn; once used up, read_default
    int read_default = 0;
    int write_result = 0;
    std::set<unsigned> failing;   // these transfers (1 = the first) fail: -1
};

void reset(const Config &config = {});

// Register transfers and delays, in order.
const Transactions &log();
// The handle of each entry of log().
const std::vector<int> &handles();
// The set-up calls, e.g. "wiringPiSetup", "wiringPiI2CSetup(0x7f)".
const std::vector<std::string> &setup_calls();

}  // namespace fake_bus
