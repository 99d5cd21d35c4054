#include "fake_bus.h"

#include <cstdio>

#include "pca9685/wiringpi.h"

namespace fake_bus {
namespace {

Config config;
Transactions transfers;
std::vector<int> fds;
std::vector<std::string> setups;

unsigned transfer_count = 0;

void record(const Transaction &t, int fd)
{
    transfers.push_back(t);
    fds.push_back(fd);
}

// Whether the transfer now being made is one the configuration fails.
bool fails() { return config.failing.count(++transfer_count) != 0; }

}  // namespace

void reset(const Config &c)
{
    config = c;
    transfer_count = 0;
    transfers.clear();
    fds.clear();
    setups.clear();
}

const Transactions &log() { return transfers; }
const std::vector<int> &handles() { return fds; }
const std::vector<std::string> &setup_calls() { return setups; }

}  // namespace fake_bus

using namespace fake_bus;

extern "C" int wiringPiSetup(void)
{
    setups.push_back("wiringPiSetup");
    return config.setup_result;
}

extern "C" int wiringPiI2CSetup(int devId)
{
    char text[40];
    std::snprintf(text, sizeof text, "wiringPiI2CSetup(0x%02x)", devId);
    setups.push_back(text);
    return config.open_result;
}

extern "C" int wiringPiI2CWriteReg8(int fd, int reg, int data)
{
    record(Transaction::write(static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(data)), fd);
    return fails() ? -1 : config.write_result;
}

extern "C" int wiringPiI2CReadReg8(int fd, int reg)
{
    int result = config.read_default;
    if (!config.read_results.empty()) {
        result = config.read_results.front();
        config.read_results.pop_front();
    }
    if (fails())
        result = -1;
    record(Transaction::read(static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(result)), fd);
    return result;
}

extern "C" void delay(unsigned int howLong) { record(Transaction::delay(howLong), -1); }
