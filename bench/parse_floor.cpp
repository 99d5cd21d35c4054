// The floor a trace reader is measured against: the same file read with
// fgets and each field parsed with strtoul, checked for nothing, replayed
// through nothing. Prints the lines and bytes read and a sum of the values,
// so that the work cannot be left out.
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: parse_floor TRACE\n");
        return 2;
    }
    std::FILE *in = std::fopen(argv[1], "re");
    if (!in) {
        std::perror(argv[1]);
        return 1;
    }
    static char line[1 << 16];
    unsigned long long lines = 0, bytes = 0, sum = 0;
    while (std::fgets(line, sizeof line, in)) {
        ++lines;
        char *p = line, *end = nullptr;
        sum += std::strtoull(p, &end, 10);  // the time
        p = end;
        while (*p == ' ')
            ++p;
        const char letter = *p++;
        sum += static_cast<unsigned char>(letter);
        if (letter == 'I') {
            while (*p == ' ')
                ++p;
            while (*p && *p != ' ')  // the result
                ++p;
            sum += std::strtoul(p, &end, 10);  // the wire count
            p = end;
        }
        // The rest: messages' addresses and bytes, in hex.
        for (;;) {
            while (*p == ' ' || *p == 'w' || *p == 'r')
                ++p;
            if (*p == '\n' || *p == '\0')
                break;
            sum += std::strtoul(p, &end, 16);
            if (end == p)
                break;
            p = end;
        }
    }
    bytes = static_cast<unsigned long long>(std::ftell(in));
    std::fclose(in);
    std::printf("lines %llu bytes %llu sum %llu\n", lines, bytes, sum);
    return 0;
}
