#include "preload/descriptors.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "preload/controller.h"
#include "interpose/descriptor_table.h"
#include "interpose/libc.h"

namespace vpca {

namespace {

const char NAME_PREFIX[] = "vpca9685-i2c-";

// The open file's state, one word in the memfd's first page, mapped shared
// by every descriptor of it in every process: a transfer reads it without a
// system call.
using Shared = std::atomic<std::uint32_t>;
constexpr std::size_t PAGE = 4096;
constexpr std::uint32_t TEN_BIT = 1u << 10, PEC = 1u << 11, READABLE = 1u << 12, WRITABLE = 1u << 13;

std::uint32_t word_of(const OpenState &s)
{
    return (s.address & 0x3FFu) | (s.ten_bit ? TEN_BIT : 0) | (s.pec ? PEC : 0) | (s.readable ? READABLE : 0) |
           (s.writable ? WRITABLE : 0);
}

OpenState state_of(std::uint32_t w)
{
    return {.address = static_cast<std::uint16_t>(w & 0x3FF),
            .ten_bit = (w & TEN_BIT) != 0,
            .pec = (w & PEC) != 0,
            .readable = (w & READABLE) != 0,
            .writable = (w & WRITABLE) != 0};
}

// The file position every open of the adapter keeps, no other file of the
// program's has: the proof that a number is still the adapter. Below 2^43,
// as a 32-bit kernel takes memfd offsets below 2^44 (MAX_LFS_FILESIZE).
constexpr off64_t POSITION_TAG = 0x5CA96LL << 24;

// A slot a descriptor number (descriptor_table.h), each the descriptor's
// own mapping of its open file's state or null.
DescriptorTable<Shared *> table;

// A page's address stays mapped for good: a close in one thread never
// pulls it from under a transfer in another (or under the call a handler
// interrupted), which reads at most a state no longer in use. A retired
// page becomes an anonymous one, and its address is the next open's.
constexpr int SPARE = 256;
std::atomic<Shared *> spare[SPARE];

void retire(Shared *m)
{
    if (libc::mmap(m, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
        return;
    for (auto &s : spare) {
        Shared *none = nullptr;
        if (s.compare_exchange_strong(none, m))
            return;
    }
    // More spare than will be asked for again: the address stays, unused.
}

Shared *map_state(int fd)
{
    for (auto &s : spare)
        if (Shared *at = s.exchange(nullptr)) {
            void *m = libc::mmap(at, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
            return m == MAP_FAILED ? nullptr : static_cast<Shared *>(m);
        }
    void *m = libc::mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return m == MAP_FAILED ? nullptr : static_cast<Shared *>(m);
}

void put(int fd, Shared *m)
{
    auto *s = table.slot(fd, m != nullptr);
    if (!s)
        return;
    if (Shared *old = s->exchange(m))
        retire(old);
    if (m)
        table.in_use(fd);
}

bool tagged(int fd)
{
    const int saved = errno;
    const off64_t position = libc::lseek64(fd, 0, SEEK_CUR);
    errno = saved;
    return position == POSITION_TAG;
}

// Runs `f` on the mapping of `fd`, if it has one.
template <typename F>
bool on_state(int fd, F f)
{
    const auto *s = table.slot(fd, false);
    Shared *m = s ? s->load(std::memory_order_acquire) : nullptr;
    if (m)
        f(*m);
    return m != nullptr;
}

// Descriptors this process inherited over exec, the standard ones among
// them (a shell's `> /dev/i2c-1`). After the controller's start, before the
// standard streams are looked at.
__attribute__((constructor(102))) void adopt_inherited()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (fd != dirfd(d) && named_adapter(fd) && tagged(fd))
            put(fd, map_state(fd));
    }
    closedir(d);
}

}  // namespace

bool named_adapter(int fd)
{
    char link[64], target[128];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int saved = errno;
    const ssize_t n = libc::readlink(link, target, sizeof target - 1);
    errno = saved;
    if (n <= 0)
        return false;
    target[n] = '\0';
    return std::strncmp(target, "/memfd:", 7) == 0 && std::strncmp(target + 7, NAME_PREFIX, sizeof NAME_PREFIX - 1) == 0;
}

int open_adapter(int flags)
{
    const std::string name = NAME_PREFIX + std::to_string(controller_bus_number());
    const int fd = memfd_create(name.c_str(), MFD_ALLOW_SEALING | ((flags & O_CLOEXEC) ? MFD_CLOEXEC : 0));
    if (fd == -1)
        return -1;
    // One page that never grows: a stray write (at the tagged position)
    // fails and cannot move the position.
    if (libc::ftruncate(fd, PAGE) != 0 || libc::lseek64(fd, POSITION_TAG, SEEK_SET) != POSITION_TAG) {
        libc::close(fd);
        return -1;
    }
    libc::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    if (flags & O_NONBLOCK)
        libc::fcntl(fd, F_SETFL, O_NONBLOCK);
    Shared *m = map_state(fd);
    if (!m) {
        libc::close(fd);
        return -1;
    }
    const int access = flags & O_ACCMODE;
    m->store(word_of({.readable = access != O_WRONLY, .writable = access != O_RDONLY}));
    put(fd, m);
    return fd;
}

std::optional<OpenState> adapter(int fd, bool look)
{
    std::optional<OpenState> s;
    if (on_state(fd, [&](Shared &m) { s = state_of(m.load(std::memory_order_relaxed)); }))
        return s;
    if (look && fd >= 0 && named_adapter(fd) && tagged(fd)) {
        put(fd, map_state(fd));
        if (on_state(fd, [&](Shared &m) { s = state_of(m.load(std::memory_order_relaxed)); }))
            return s;
    }
    return std::nullopt;
}

std::optional<OpenState> proven_adapter(int fd)
{
    std::optional<OpenState> s = adapter(fd);
    if (s && !tagged(fd)) {
        forget(fd);
        return std::nullopt;
    }
    return s;
}

void keep(int fd, const OpenState &s)
{
    on_state(fd, [&](Shared &m) { m.store(word_of(s), std::memory_order_relaxed); });
}

unsigned highest_descriptor() { return table.highest(); }

void forget(int fd)
{
    if (auto *s = table.slot(fd, false))
        if (Shared *old = s->exchange(nullptr))
            retire(old);
}

void received(int fd)
{
    forget(fd);
    if (named_adapter(fd) && tagged(fd))
        put(fd, map_state(fd));
}

void copied(int from, int to)
{
    if (to < 0 || to == from)
        return;
    if (adapter(from))
        put(to, map_state(to));
    else
        forget(to);
}

}  // namespace vpca
