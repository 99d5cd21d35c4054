#include "model/output_file.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace model {

namespace {

// The temporary name of the file being written, for a signal handler.
char pending_name[4096];
bool removed_on_signal = false;
const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void on_ending_signal(int sig)
{
    if (pending_name[0])
        unlink(pending_name);
    signal(sig, SIG_DFL);
    raise(sig);
}

sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ENDING_SIGNALS)
        sigaddset(&set, sig);
    return set;
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path))
{
    struct stat st;
    const bool exists = stat(path_.c_str(), &st) == 0;
    const bool in_place = exists && !S_ISREG(st.st_mode);
    int fd = -1;
    if (in_place) {
        fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    } else {
        // Created with the usual mode, as the file itself would be. The
        // ending signals wait while it is made and named for the handler.
        const sigset_t ending = ending_signals();
        sigset_t before;
        if (removed_on_signal)
            sigprocmask(SIG_BLOCK, &ending, &before);
        for (unsigned n = 0; fd == -1 && n < 100; ++n) {
            temporary_ = path_ + "." + std::to_string(getpid()) + "." + std::to_string(n) + ".tmp";
            fd = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd == -1 && errno != EEXIST)
                break;
        }
        if (removed_on_signal) {
            if (fd != -1 && temporary_.size() < sizeof pending_name)
                std::memcpy(pending_name, temporary_.c_str(), temporary_.size() + 1);
            const int saved = errno;
            sigprocmask(SIG_SETMASK, &before, nullptr);
            errno = saved;
        }
        if (fd == -1)
            temporary_.clear();
        // A file replaced keeps its permission bits: never wider than it was.
        if (fd != -1 && exists)
            fchmod(fd, st.st_mode & 07777);
    }
    if (fd == -1) {
        fail(std::strerror(errno));
        return;
    }
    stream_ = fdopen(fd, "w");
    if (!stream_) {
        fail(std::strerror(errno));
        close(fd);
    }
}

OutputFile::~OutputFile()
{
    if (stream_)
        std::fclose(stream_);
    if (!temporary_.empty())
        unlink(temporary_.c_str());
    pending_name[0] = '\0';
}

void OutputFile::remove_on_signal()
{
    removed_on_signal = true;
    for (int sig : ENDING_SIGNALS) {
        struct sigaction sa{};
        sa.sa_handler = on_ending_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

bool OutputFile::fail(const std::string &what)
{
    if (error_.empty())
        error_ = path_ + ": " + what;
    return false;
}

bool OutputFile::commit()
{
    if (!stream_)
        return false;
    bool good = std::fflush(stream_) == 0 && !std::ferror(stream_);
    int saved = errno;
    if (good && !temporary_.empty() && fsync(fileno(stream_)) != 0) {
        good = false;
        saved = errno;
    }
    if (std::fclose(stream_) != 0 && good) {
        good = false;
        saved = errno;
    }
    stream_ = nullptr;
    if (!good)
        return fail(std::strerror(saved ? saved : EIO));
    if (!temporary_.empty()) {
        // Renamed first: a signal in between finds no file to remove.
        if (rename(temporary_.c_str(), path_.c_str()) != 0)
            return fail(std::strerror(errno));
        pending_name[0] = '\0';
        temporary_.clear();
    }
    return true;
}

bool put_all(std::FILE *stream, const std::string &text)
{
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

bool is_the_input(const std::string &path, std::FILE *in)
{
    struct stat out, source;
    return in && ::stat(path.c_str(), &out) == 0 && ::fstat(fileno(in), &source) == 0 && out.st_dev == source.st_dev &&
           out.st_ino == source.st_ino;
}

}  // namespace model
