// settings_doc: the settings table as the wrapper's options and --help, and
// the manual page's OPTIONS. `settings_doc write SRC` rewrites each between
// its BEGIN and END lines; `settings_doc check SRC`
// fails, naming the file and the block, when one of them is not what the
// table makes (a setting added, changed or dropped in one place only).
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "preload/settings.h"

namespace {

using vpca::SettingInfo;

std::string shown_default(const SettingInfo &s) { return s.shown ? s.shown : s.fallback; }

// What a flag's negation sets: the other of 0 and 1.
const char *negated(const SettingInfo &s) { return std::strcmp(s.sets, "1") == 0 ? "0" : "1"; }

// What the variable is set to: the option's argument, or what a flag option sets.
std::string variable(const SettingInfo &s)
{
    if (s.arg)
        return std::string(s.name) + "=" + s.arg;
    std::string v = std::string(s.name) + "=" + s.sets;
    if (s.negation)
        v += std::string(" (") + s.negation + ": " + negated(s) + ")";
    return v;
}

// What the option does, in its own words where they differ from the variable's.
const char *option_meaning(const SettingInfo &s) { return s.option_meaning ? s.option_meaning : s.meaning; }

// What the variable takes, and, where the option's words were its own, what
// the variable's values mean.
std::string takes(const SettingInfo &s)
{
    std::string t = vpca::setting_range(s);
    if (s.option_meaning)
        t += std::string(" (") + s.meaning + ")";
    return t;
}

std::string options(const SettingInfo &s)
{
    std::string o = s.option;
    if (s.arg)
        o += std::string(" ") + s.arg;
    if (s.negation)
        o += std::string(", ") + s.negation;
    return o;
}

std::string help()
{
    std::string out;
    char line[512];
    for (const SettingInfo &s : vpca::setting_table()) {
        std::snprintf(line, sizeof line, "  %-20s %s\n  %-20s %s; %s, default %s\n", options(s).c_str(),
                      option_meaning(s), "", variable(s).c_str(), takes(s).c_str(), shown_default(s).c_str());
        out += line;
    }
    return out;
}

// The wrapper's case arms: a value option exports its argument, a flag
// option the value it sets.
std::string cases()
{
    std::string out;
    for (const SettingInfo &s : vpca::setting_table()) {
        if (s.arg) {
            out += std::string("        ") + s.option + ") [ $# -ge 2 ] || bad \"$1 takes a value\"; export " + s.name +
                   "=\"$2\"; shift ;;\n";
        } else {
            out += std::string("        ") + s.option + ") export " + s.name + "=" + s.sets + " ;;\n";
            if (s.negation)
                out += std::string("        ") + s.negation + ") export " + s.name + "=" +
                       negated(s) + " ;;\n";
        }
    }
    return out;
}

std::string roff(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '-')
            out += "\\-";
        else if (c == '\\')
            out += "\\e";
        else
            out += c;
    }
    return out;
}

std::string man()
{
    std::string out;
    for (const SettingInfo &s : vpca::setting_table()) {
        out += ".TP\n\\fB" + roff(s.option) + "\\fR";
        if (s.arg)
            out += std::string(" \\fI") + s.arg + "\\fR";
        if (s.negation)
            out += ", \\fB" + roff(s.negation) + "\\fR";
        out += ", \\fB" + roff(s.name) + "\\fR\n";
        std::string meaning = option_meaning(s);
        meaning[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(meaning[0])));
        out += roff(meaning + ". " + variable(s) + "; " + takes(s) + ", default " + shown_default(s) + ".") +
               "\n";
    }
    return out;
}

struct Block {
    const char *file;
    const char *begin;  // the whole BEGIN line, without its newline
    const char *end;
    std::string (*make)();
};

const Block BLOCKS[] = {
    {"preload/pca9685-virtual.in", "    # BEGIN settings help: scripts/settings.sh writes it from the table",
     "    # END settings help", [] { return "    cat <<'OPTIONS'\n" + help() + "OPTIONS\n"; }},
    {"preload/pca9685-virtual.in", "        # BEGIN settings options: scripts/settings.sh writes them from the table",
     "        # END settings options", cases},
    {"man/pca9685-virtual.1", ".\\\" BEGIN settings: scripts/settings.sh writes them from the table",
     ".\\\" END settings", man},
};

bool read(const std::string &path, std::string &text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "check") != 0 && std::strcmp(argv[1], "write") != 0)) {
        std::fprintf(stderr, "usage: settings_doc check|write SOURCE_DIR\n");
        return 2;
    }
    const bool write = std::strcmp(argv[1], "write") == 0;
    int drifted = 0;
    for (const Block &b : BLOCKS) {
        const std::string path = std::string(argv[2]) + "/" + b.file;
        std::string text;
        if (!read(path, text)) {
            std::fprintf(stderr, "settings_doc: cannot read %s\n", path.c_str());
            return 1;
        }
        const std::string begin = std::string(b.begin) + "\n", end = std::string(b.end) + "\n";
        const std::size_t from = text.find(begin);
        const std::size_t to = from == std::string::npos ? from : text.find(end, from);
        if (to == std::string::npos) {
            std::fprintf(stderr, "settings_doc: %s has no \"%s\" ... \"%s\"\n", b.file, b.begin, b.end);
            return 1;
        }
        const std::string made = b.make();
        const std::string has = text.substr(from + begin.size(), to - from - begin.size());
        if (has == made)
            continue;
        if (write) {
            text.replace(from + begin.size(), has.size(), made);
            std::ofstream(path, std::ios::binary) << text;
            std::printf("settings_doc: wrote %s (%s)\n", b.file, b.begin);
        } else {
            std::fprintf(stderr, "settings_doc: %s differs from the settings table at \"%s\"; the table makes:\n%s",
                         b.file, b.begin, made.c_str());
            ++drifted;
        }
    }
    if (drifted)
        std::fprintf(stderr, "settings_doc: run scripts/settings.sh to write them from the table\n");
    return drifted ? 1 : 0;
}
