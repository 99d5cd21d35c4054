// The settings table in words: what an option takes and sets, its line in
// the supervisor's --help, and the same words for the manual page.
#include <cstdio>
#include <cstring>
#include <string>

#include "settings/settings.h"

namespace vpca {

namespace {

// What a flag's negation sets: the other of 0 and 1.
const char *negated(const SettingInfo &s) { return std::strcmp(s.sets, "1") == 0 ? "0" : "1"; }

}  // namespace

std::string setting_default(const SettingInfo &s) { return s.shown ? s.shown : s.fallback; }

const char *setting_negated_value(const SettingInfo &s) { return negated(s); }

std::string setting_variable(const SettingInfo &s)
{
    if (s.arg)
        return std::string(s.name) + "=" + s.arg;
    std::string v = std::string(s.name) + "=" + s.sets;
    if (s.negation)
        v += std::string(" (") + s.negation + ": " + negated(s) + ")";
    return v;
}

const char *setting_option_meaning(const SettingInfo &s) { return s.option_meaning ? s.option_meaning : s.meaning; }

std::string setting_takes(const SettingInfo &s)
{
    std::string t = setting_range(s);
    if (s.option_meaning)
        t += std::string(" (") + s.meaning + ")";
    return t;
}

std::string setting_options(const SettingInfo &s)
{
    std::string o = s.option;
    if (s.arg)
        o += std::string(" ") + s.arg;
    if (s.negation)
        o += std::string(", ") + s.negation;
    return o;
}

std::string settings_help()
{
    std::string out;
    char line[512];
    for (const SettingInfo &s : setting_table()) {
        std::snprintf(line, sizeof line, "  %-20s %s\n  %-20s %s; %s, default %s\n", setting_options(s).c_str(),
                      setting_option_meaning(s), "", setting_variable(s).c_str(), setting_takes(s).c_str(),
                      setting_default(s).c_str());
        out += line;
    }
    return out;
}

}  // namespace vpca
