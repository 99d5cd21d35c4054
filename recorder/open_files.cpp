// Which descriptors are a real bus's (an i2c-dev node, character major 89,
// by any path, dup, SCM_RIGHTS or inheritance), and what each open file
// keeps that the kernel does not show: a word a descriptor number
// (interpose/descriptor_table.h), so that a signal handler may look at any
// time. A number is proven the bus's
// by its status before bytes are passed as a transfer: a close behind the
// library's back cannot make a file's write a transfer in the recording.
//
// A process that execs, or a child that inherits a descriptor, finds the
// address its open file was set to in the notes the supervisor's memory
// holds: by its own process id after exec; by the kernel's kcmp, that the
// descriptor of another process noted is the same open file; or by its
// parent's note of the number, when the parent has closed its copy.
#include "recorder/recorder.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/kcmp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "interpose/descriptor_table.h"
#include "interpose/handlers.h"
#include "interpose/libc.h"
#include "interpose/process.h"
#include "virtual_bus/ring.h"

namespace recorder {

vbus::Segment *segment = nullptr;

namespace {

constexpr std::uint32_t PRESENT = 1u << 31, TEN_BIT = 1u << 10, PEC = 1u << 11, READABLE = 1u << 12,
                        WRITABLE = 1u << 13, RECEIVES_LENGTH = 1u << 14;

// An open file's state as one word, as the table and the notes keep it.
std::uint32_t word_of(const Kept &k)
{
    const OpenState &s = k.open;
    return PRESENT | (s.address & 0x3FFu) | (s.ten_bit ? TEN_BIT : 0) | (s.pec ? PEC : 0) |
           (s.readable ? READABLE : 0) | (s.writable ? WRITABLE : 0) | (k.receives_length ? RECEIVES_LENGTH : 0);
}

Kept kept_of(std::uint32_t w)
{
    return {.open = {.address = static_cast<std::uint16_t>(w & 0x3FF),
                     .ten_bit = (w & TEN_BIT) != 0,
                     .pec = (w & PEC) != 0,
                     .readable = (w & READABLE) != 0,
                     .writable = (w & WRITABLE) != 0},
            .receives_length = (w & RECEIVES_LENGTH) != 0};
}

vpca::DescriptorTable<std::uint32_t> table;  // a descriptor's word, 0 where it is not the bus

void put(int fd, std::uint32_t word)
{
    auto *w = table.slot(fd, word != 0);
    if (!w)
        return;
    w->store(word, std::memory_order_release);
    if (word)
        table.in_use(fd);
}

std::uint32_t word_of_fd(int fd)
{
    const auto *w = table.slot(fd, false);
    return w ? w->load(std::memory_order_acquire) : 0;
}

// Whether `fd` is an open file of an i2c-dev node.
bool is_i2c_dev(int fd)
{
    const int saved = errno;
    struct stat st;
    const bool yes = vpca::libc::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == kernel::I2C_DEV_MAJOR;
    errno = saved;
    return yes;
}

// An open file of the bus as the kernel begins one: no address yet.
Kept fresh(int fd, int flags)
{
    const int saved = errno;
    Kept k;
    const int access = flags & O_ACCMODE;
    k.open.readable = access != O_WRONLY;
    k.open.writable = access != O_RDONLY;
    unsigned long funcs = 0;
    k.receives_length = vpca::libc::ioctl(fd, I2C_FUNCS, &funcs) == 0 && (funcs & I2C_FUNC_SMBUS_READ_BLOCK_DATA);
    errno = saved;
    return k;
}

// Under the recording's lock, with the program's signals held off once it
// has a handler (a handler that closes the bus would wait for the lock its
// thread holds). A word of 0: `fd` was closed.
void note(int fd, std::uint32_t word)
{
    if (!segment)
        return;
    const int saved = errno;
    const auto self = static_cast<std::uint32_t>(vpca::own_pid());
    if (!word) {
        vbus::note_closed(*segment, self, fd);
    } else {
        const vpca::SignalsHeld held(vpca::program_has_handlers.load(std::memory_order_acquire));
        vbus::Recording(*segment).note(self, fd, word);
    }
    errno = saved;
}

// Whether `fd` here and `other` in process `pid` are one open file.
bool same_open_file(std::uint32_t pid, int fd, int other)
{
    return vpca::libc::syscall(SYS_kcmp, static_cast<long>(getpid()), static_cast<long>(pid), KCMP_FILE,
                               static_cast<long>(fd), static_cast<long>(other)) == 0;
}

// A descriptor this process has without having opened it: what its open
// file keeps, from the notes. This process's own (it execed); any process's
// that holds the same open file; else the parent's note of the number,
// closed since (a parent that spawned a child and closed its copy).
Kept inherited(int fd)
{
    const int saved = errno;
    Kept k = fresh(fd, vpca::libc::fcntl(fd, F_GETFL));
    if (segment) {
        const auto self = static_cast<std::uint32_t>(getpid()), parent = static_cast<std::uint32_t>(getppid());
        const vpca::SignalsHeld held(vpca::program_has_handlers.load(std::memory_order_acquire));
        const vbus::Recording r(*segment);
        std::optional<vbus::Note> found, parents;
        for (std::uint32_t i = 0; i < vbus::MAX_NOTES && !found; ++i) {
            const vbus::Note n = r.note_at(i);
            if (!n.pid)
                continue;
            if (n.pid == self && n.fd == fd && !n.closed)
                found = n;
            else if (!n.closed && !(n.pid == self && n.fd == fd) && same_open_file(n.pid, fd, n.fd))
                found = n;
            else if (n.pid == parent && n.fd == fd)
                parents = n;
        }
        if (const std::optional<vbus::Note> n = found ? found : parents) {
            const Kept noted = kept_of(n->state);
            k.open.address = noted.open.address;
            k.open.ten_bit = noted.open.ten_bit;
            k.open.pec = noted.open.pec;
        }
    }
    errno = saved;
    return k;
}

void adopt(int fd)
{
    const Kept k = inherited(fd);
    put(fd, word_of(k));
    note(fd, word_of(k));
}

void say(const std::string &why)
{
    const std::string line = "pca9685 recorder: " + why + "; nothing this process does is recorded\n";
    const int saved = errno;
    (void)!vpca::libc::write(STDERR_FILENO, line.data(), line.size());
    errno = saved;
}

__attribute__((constructor(101))) void load()
{
    vpca::libc::resolve_all();
    const char *where = vbus::bus_variable();
    if (!where) {
        say("not started by pca9685-virtual (run it as: pca9685-virtual --record --trace FILE -- COMMAND)");
        return;
    }
    std::string why;
    segment = vbus::attach_segment(where, why);
    if (!segment) {
        say(std::string("the bus ") + vbus::BUS_VARIABLE + " names (" + where + ") cannot be had: " + why);
        return;
    }
}

// Descriptors of the bus this process inherited over exec.
__attribute__((constructor(102))) void adopt_inherited()
{
    DIR *d = vpca::libc::opendir("/proc/self/fd");
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] != '.' && fd != dirfd(d) && is_i2c_dev(fd))
            adopt(fd);
    }
    closedir(d);
}

}  // namespace

bool kept(int fd, Kept &k)
{
    const std::uint32_t w = word_of_fd(fd);
    if (!w)
        return false;
    k = kept_of(w);
    return true;
}

void keep(int fd, const Kept &k)
{
    if (!word_of_fd(fd))
        return;
    put(fd, word_of(k));
    note(fd, word_of(k));
    // Every other descriptor of the same open file (a dup) keeps the same,
    // as the kernel keeps one client for them.
    const int saved = errno;
    const auto self = static_cast<long>(getpid());
    const unsigned top = table.highest();
    for (unsigned other = 0; other <= top && other <= INT_MAX; ++other) {
        const int o = static_cast<int>(other);
        if (o != fd && word_of_fd(o) &&
            vpca::libc::syscall(SYS_kcmp, self, self, KCMP_FILE, static_cast<long>(fd), static_cast<long>(o)) == 0) {
            put(o, word_of(k));
            note(o, word_of(k));
        }
    }
    errno = saved;
}

}  // namespace recorder

namespace vpca {

using namespace recorder;

std::optional<OpenState> adapter(int fd, bool look)
{
    Kept k;
    if (kept(fd, k))
        return k.open;
    if (look && fd >= 0 && is_i2c_dev(fd)) {
        adopt(fd);
        if (kept(fd, k))
            return k.open;
    }
    return std::nullopt;
}

std::optional<OpenState> proven_adapter(int fd)
{
    std::optional<OpenState> s = adapter(fd);
    if (s && !is_i2c_dev(fd)) {
        forget(fd);
        return std::nullopt;
    }
    return s;
}

void forget(int fd)
{
    if (!word_of_fd(fd))
        return;
    put(fd, 0);
    note(fd, 0);
}

void copied(int from, int to)
{
    if (to < 0 || to == from)
        return;
    const std::uint32_t w = word_of_fd(from);
    if (w) {
        put(to, w);
        note(to, w);
    } else {
        forget(to);
    }
}

void received(int fd)
{
    forget(fd);
    if (is_i2c_dev(fd))
        adopt(fd);
}

unsigned highest_descriptor() { return table.highest(); }

// The real node is the kernel's to open; the recorder looks at what the
// open gave.
bool serves_open(int, const char *) { return false; }
bool serves_missing(int, const char *) { return false; }

bool stream_names_node(const char *path)
{
    const int saved = errno;
    struct stat st;
    const bool yes = path && libc::stat(path, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == kernel::I2C_DEV_MAJOR;
    errno = saved;
    return yes;
}

int open_node(int dirfd, const char *path, int flags)
{
    const int fd = libc::openat(dirfd, path, flags, 0666);
    if (fd == -1)
        return -1;
    forget(fd);
    return opened(fd, path, flags);
}

int opened(int fd, const char *, int flags)
{
    if (is_i2c_dev(fd)) {
        const Kept k = fresh(fd, flags);
        put(fd, word_of(k));
        note(fd, word_of(k));
    }
    return fd;
}

}  // namespace vpca
