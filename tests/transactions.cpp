#include "transactions.h"

#include <cstdio>

std::string describe(const Transaction &t)
{
    char text[48];
    switch (t.kind) {
    case Transaction::Write: std::snprintf(text, sizeof text, "write 0x%02x <- 0x%02x", t.reg, t.value); break;
    case Transaction::Read: std::snprintf(text, sizeof text, "read 0x%02x -> 0x%02x", t.reg, t.value); break;
    case Transaction::Delay: std::snprintf(text, sizeof text, "delay %u ms", t.ms); break;
    }
    return text;
}

Transactions writes(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> regs_values)
{
    Transactions t;
    for (const auto &[reg, value] : regs_values)
        t.push_back(Transaction::write(reg, value));
    return t;
}

std::ostream &operator<<(std::ostream &out, const Transaction &t) { return out << describe(t); }

std::string first_difference(const Transactions &actual, const Transactions &expected)
{
    const std::size_t common = actual.size() < expected.size() ? actual.size() : expected.size();
    std::size_t i = 0;
    while (i < common && actual[i] == expected[i])
        ++i;
    if (i == common && actual.size() == expected.size())
        return {};
    std::string out = "first difference at transaction " + std::to_string(i) + " (of " +
                      std::to_string(expected.size()) + " expected, " + std::to_string(actual.size()) +
                      " seen):\n  expected: " + (i < expected.size() ? describe(expected[i]) : "nothing more") +
                      "\n  seen:     " + (i < actual.size() ? describe(actual[i]) : "nothing more");
    if (i > 0)
        out += "\n  after:    " + describe(expected[i - 1]);
    return out;
}
