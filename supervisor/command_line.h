// What pca9685-virtual is asked to do, from its command line and the
// VPCA9685_* variables: every option checked before anything runs, as
// i2cset checks its arguments before it touches the bus.
#pragma once

#include <string>
#include <vector>

#include "settings/settings.h"

namespace supervisor {

constexpr int EXIT_USAGE = 2;  // a bad option or setting

struct Request {
    vpca::Settings settings;
    std::vector<std::string> command;  // as it will be executed: its path first
    bool exerciser = false;            // none was named: the installed exerciser
    bool record = false;               // the recorder on the real bus, in place of the chip
    std::string shim;                  // the library preloaded into the command; empty: none
    std::vector<std::pair<std::string, std::string>> set;  // the settings the options gave

    // Whether setting `name` was given, by an option or the environment.
    bool given(const char *name) const;
};

// The directory this program is in.
std::string own_directory();

// The request, or the process ends: 0 after --help or --version, 2 with a
// message for a bad option or setting, 127 for a command not found.
Request read_command_line(int argc, char **argv);

}  // namespace supervisor
