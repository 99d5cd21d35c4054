// Bus transactions as the tests speak of them: what the exerciser asked the
// bus library for, in order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

struct Transaction {
    enum Kind : char { Write = 'W', Read = 'R', Delay = 'D' } kind;
    std::uint8_t reg = 0;
    std::uint8_t value = 0;  // written; for a read, what the device returned
    unsigned ms = 0;         // Delay

    static Transaction write(std::uint8_t reg, std::uint8_t value) { return {Write, reg, value, 0}; }
    static Transaction read(std::uint8_t reg, std::uint8_t value) { return {Read, reg, value, 0}; }
    static Transaction delay(unsigned ms) { return {Delay, 0, 0, ms}; }

    bool operator==(const Transaction &o) const = default;
};

using Transactions = std::vector<Transaction>;

// Register writes, in order: {register, value} each.
Transactions writes(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> regs_values);

std::string describe(const Transaction &t);
std::ostream &operator<<(std::ostream &out, const Transaction &t);

// Empty when equal; otherwise where the two first part, with context.
std::string first_difference(const Transactions &actual, const Transactions &expected);
