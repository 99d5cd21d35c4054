// A file written whole: to a temporary name beside it, renamed into place
// once everything reached the disk, so that a reader never sees half of it
// and a failure leaves what was there before; a file replaced keeps its
// permission bits. A path that is no regular
// file (a terminal, /dev/null, /dev/full, a FIFO) is written in place.
#pragma once

#include <cstdio>
#include <string>

namespace model {

class OutputFile {
public:
    explicit OutputFile(std::string path);
    ~OutputFile();  // removes the temporary file unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Null when the file could not be made; error() says why.
    std::FILE *stream() { return stream_; }
    // Flushes, closes and renames into place; false with error() set.
    bool commit();
    // "PATH: reason".
    const std::string &error() const { return error_; }
    // For a command that ends of SIGINT, SIGTERM, SIGHUP or SIGQUIT: from
    // now on, the temporary file of the one OutputFile being written goes
    // with it. Called before the file is made.
    static void remove_on_signal();

private:
    bool fail(const std::string &what);

    std::string path_, temporary_, error_;
    std::FILE *stream_ = nullptr;
};

// Whether `path` names the file `in` reads (by its identity: another name,
// a hard link, a symlink): an output there would replace its own input.
bool is_the_input(const std::string &path, std::FILE *in);

// Writes text to a stream and flushes it; false when any of it was lost.
bool put_all(std::FILE *stream, const std::string &text);

}  // namespace model
