// settings_doc: the settings table as the manual page's OPTIONS (the
// supervisor's options and --help come from the table as it runs). `settings_doc write SRC` rewrites each between
// its BEGIN and END lines; `settings_doc check SRC`
// fails, naming the file and the block, when one of them is not what the
// table makes (a setting added, changed or dropped in one place only).
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "settings/settings.h"

namespace {

using vpca::SettingInfo;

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
        std::string meaning = vpca::setting_option_meaning(s);
        meaning[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(meaning[0])));
        out += roff(meaning + ". " + vpca::setting_variable(s) + "; " + vpca::setting_takes(s) + ", default " + vpca::setting_default(s) + ".") +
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
