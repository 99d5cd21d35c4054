// A tool's command line from a table of its options: each row names the
// long option, what value it takes (none for a flag), one line of help and
// what taking it does. The parser reads every argument before the tool
// opens anything, answers --help (written from the same table, so it lists
// every option) and --version, and refuses, naming the cause, an option it
// does not know, a value missing, a value an option's row refuses and a
// count of operands outside the declared range.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace options {

// An argument not taken: the message names the option (or the operand)
// and what is accepted. A row's `take` may throw this, or any
// std::invalid_argument, which is taken to say the same.
struct Refused : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// "OPTION VALUE: ACCEPTED", thrown.
[[noreturn]] void refuse(const std::string &option, const std::string &value, const std::string &accepted);

struct Option {
    std::string name;   // "--from"
    std::string value{};  // what it takes, as help shows it ("T"); empty for a flag
    std::string help;   // one line, lower case
    // Takes the value (a flag: ""), or throws Refused.
    std::function<void(const std::string &value)> take;
};

struct Command {
    std::string name;      // "pca9685-vcd": the messages' prefix and --version's
    std::string synopsis;  // what follows the name on the usage line
    std::string about;     // what it does, before the options
    std::vector<Option> options{};
    std::string after{};   // after the options: defaults, exit status
    // The arguments that are not options, in order; the first `required`
    // of them must be given, and no more than there are names.
    std::vector<std::string> operands{};
    std::size_t required = 0;
    std::string surplus = "too many arguments";  // says what a surplus of them breaks
};

struct Parsed {
    std::vector<std::string> operands{};
    // Set when the tool is to end now with it: 0 once --help or --version
    // is written, 2 once a refusal is (on standard error).
    std::optional<int> exit_status;
};

// Reads argv[1..argc) against the command's table, calling each option's
// `take` in order. "--" ends the options; "-" is an operand; a value comes
// as the next argument or after "=".
Parsed parse(const Command &command, int argc, const char *const argv[]);

// The usage line, `about`, a line for each option (--help and --version
// among them) and `after`.
void write_usage(const Command &command, std::FILE *to);

}  // namespace options
