/*
 * Turns argv into operands and option callbacks, driven by a command's table of rows. Parsing
 * looks each option up through the same combined row list that the help text is laid out from, so
 * the two cannot drift apart. A refusal travels as an exception from wherever it is found to the
 * one handler in parse, which prints it and sets the exit status.
 */
#include "options/options.h"

#include <algorithm>

namespace options {

namespace {

constexpr std::size_t WIDTH = 79;  // the help's lines, at most

// The options every command takes, after its own.
const Option HELP{"--help", "", "show this text and end", nullptr};
const Option VERSION{"--version", "", "show the version and end", nullptr};

// The pointers refer into the command's own vector, so they hold only while that vector is neither
// changed nor destroyed.
std::vector<const Option *> rows(const Command &c)
{
    std::vector<const Option *> all;
    for (const Option &o : c.options)
        all.push_back(&o);
    all.push_back(&HELP);
    all.push_back(&VERSION);
    return all;
}

std::string label(const Option &o) { return o.value.empty() ? o.name : o.name + " " + o.value; }

// `text` in lines of at most WIDTH (but for a longer word), the first
// after `first`, the rest indented to its width.
std::string wrapped(const std::string &first, const std::string &text)
{
    std::string out, line = first;
    const std::string indent(first.size(), ' ');
    bool started = false;  // a word on this line
    for (std::size_t at = 0; at < text.size();) {
        // With no space left, find gives npos and min turns it into the text's end, so the last
        // word is taken too.
        const std::size_t space = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, space - at);
        at = space + 1;
        // The test on started keeps a word too long for any line from first pushing out an empty
        // one.
        if (started && line.size() + 1 + word.size() > WIDTH) {
            out += line + "\n";
            line = indent;
            started = false;
        }
        line += started ? " " + word : word;
        started = true;
    }
    return out + line + "\n";
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string> &items)
{
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return out;
}

const Option *find(const Command &c, const std::string &name)
{
    for (const Option *o : rows(c))
        if (o->name == name)
            return o;
    return nullptr;
}

// An argument that is an option, not a value: a value never begins "--".
bool an_option(const std::string &arg) { return arg.rfind("--", 0) == 0; }

// The flush brings out errors still hidden in the buffer; ferror adds those from earlier writes.
int written(std::FILE *to) { return std::fflush(to) == 0 && !std::ferror(to) ? 0 : 1; }

}  // namespace

void refuse(const std::string &option, const std::string &value, const std::string &accepted)
{
    throw Refused(option + " " + value + ": " + accepted);
}

void write_usage(const Command &c, std::FILE *to)
{
    std::string out = "usage: " + c.name + " " + c.synopsis + "\n" + c.about;
    std::size_t width = 0;
    for (const Option *o : rows(c))
        width = std::max(width, label(*o).size());
    for (const Option *o : rows(c)) {
        std::string first = "  " + label(*o);
        // Two spaces before the label and at least two after: with "--chip ADDR" (11) as the
        // longest label, every help text starts after 15 columns.
        first.resize(width + 4, ' ');
        out += wrapped(first, o->help);
    }
    out += c.after;
    std::fputs(out.c_str(), to);
}

Parsed parse(const Command &c, int argc, const char *const argv[])
{
    Parsed p;
    try {
        bool options_end = false;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (options_end || arg == "-" || arg.empty() || arg[0] != '-') {
                p.operands.push_back(arg);
                continue;
            }
            if (arg == "--") {
                options_end = true;
                continue;
            }
            // Only the first "=" splits: "--from=a=b" gives "--from" and "a=b". An argument with a
            // single dash is looked up whole.
            const std::size_t equals = an_option(arg) ? arg.find('=') : std::string::npos;
            const std::string name = arg.substr(0, equals);
            const Option *o = find(c, name);
            if (!o)
                throw Refused("no option " + name);
            std::string value;
            if (o->value.empty()) {
                if (equals != std::string::npos)
                    throw Refused(name + " takes no value");
            } else if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
            } else if (i + 1 < argc && !an_option(argv[i + 1])) {
                // Stepping i keeps the value from being read again as an operand. "-5" passes as a
                // value here, while one beginning "--" needs the "=" form.
                value = argv[++i];
            } else {
                throw Refused(name + " needs a value");
            }
            // The built-in rows are known by address and must return before the call to take
            // below, since theirs is empty and calling it would throw.
            if (o == &HELP) {
                write_usage(c, stdout);
                p.exit_status = written(stdout);
                return p;
            }
            if (o == &VERSION) {
                std::printf("%s %s\n", c.name.c_str(), PCA9685_EXERCISE_VERSION);
                p.exit_status = written(stdout);
                return p;
            }
            o->take(value);
        }
        // The count given is also the index of the first operand missing: none given, and
        // operands[0] is named.
        if (p.operands.size() < c.required)
            throw Refused("no " + c.operands[p.operands.size()] + " given");
        if (p.operands.size() > c.operands.size())
            throw Refused(c.surplus + ": " + listed(p.operands));
    } catch (const std::invalid_argument &e) {
        std::fprintf(stderr, "%s: %s\nusage: %s %s\n'%s --help' lists every option.\n", c.name.c_str(), e.what(),
                     c.name.c_str(), c.synopsis.c_str(), c.name.c_str());
        p.exit_status = 2;
    }
    return p;
}

}  // namespace options
