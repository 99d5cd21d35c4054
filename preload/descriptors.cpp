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
#include "preload/libc.h"

namespace vpca {

namespace {

const char NAME_PREFIX[] = "vpca9685-i2c-";

// The position's layout. A 32-bit kernel takes memfd offsets below 2^44
// (MAX_LFS_FILESIZE), so all of it stays below 2^43.
constexpr off64_t POSITION_TAG = 0x5CA96LL << 24;
constexpr off64_t STATE_BITS = 0x3FFF;
constexpr unsigned TEN_BIT = 1u << 10, PEC = 1u << 11, READABLE = 1u << 12, WRITABLE = 1u << 13;

off64_t position_of(const OpenState &s)
{
    return POSITION_TAG | (s.address & 0x3FF) | (s.ten_bit ? TEN_BIT : 0) | (s.pec ? PEC : 0) |
           (s.readable ? READABLE : 0) | (s.writable ? WRITABLE : 0);
}

OpenState state_at(off64_t position)
{
    const auto bits = static_cast<unsigned>(position & STATE_BITS);
    return {.address = static_cast<std::uint16_t>(bits & 0x3FF),
            .ten_bit = (bits & TEN_BIT) != 0,
            .pec = (bits & PEC) != 0,
            .readable = (bits & READABLE) != 0,
            .writable = (bits & WRITABLE) != 0};
}

// One bit a descriptor number, in chunks made as numbers come into use:
// set and read with atomics only, so that a handler may look at any time.
constexpr unsigned CHUNK_BITS = 1u << 16;
constexpr unsigned WORDS = CHUNK_BITS / 32;
constexpr unsigned CHUNKS = 1u << 15;  // numbers below 2^31
using Word = std::atomic<std::uint32_t>;
std::atomic<Word *> chunks[CHUNKS];

Word *word_of(int fd, bool make)
{
    if (fd < 0)
        return nullptr;
    const unsigned n = static_cast<unsigned>(fd);
    std::atomic<Word *> &slot = chunks[n / CHUNK_BITS];
    Word *chunk = slot.load(std::memory_order_acquire);
    if (!chunk && make) {
        void *m = mmap(nullptr, WORDS * sizeof(Word), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return nullptr;
        Word *fresh = static_cast<Word *>(m);  // zero pages: every bit clear
        if (slot.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel))
            chunk = fresh;
        else
            munmap(m, WORDS * sizeof(Word));
    }
    return chunk ? chunk + (n % CHUNK_BITS) / 32 : nullptr;
}

std::atomic<unsigned> highest{0};

std::uint32_t bit_of(int fd) { return 1u << (static_cast<unsigned>(fd) % 32); }

void mark(int fd)
{
    Word *w = word_of(fd, true);
    if (!w)
        return;
    w->fetch_or(bit_of(fd), std::memory_order_release);
    unsigned seen = highest.load(std::memory_order_relaxed);
    while (seen < static_cast<unsigned>(fd) && !highest.compare_exchange_weak(seen, static_cast<unsigned>(fd))) {
    }
}

bool marked(int fd)
{
    const Word *w = word_of(fd, false);
    return w && (w->load(std::memory_order_acquire) & bit_of(fd));
}

// The proof: a position no other file of the program has.
std::optional<OpenState> proven(int fd)
{
    const int saved = errno;
    const off64_t position = libc::lseek64(fd, 0, SEEK_CUR);
    errno = saved;
    if (position < 0 || (position & ~STATE_BITS) != POSITION_TAG)
        return std::nullopt;
    return state_at(position);
}

// Descriptors this process inherited over exec.
__attribute__((constructor)) void adopt_inherited()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (fd > 2 && fd != dirfd(d) && named_adapter(fd) && proven(fd))
            mark(fd);
    }
    closedir(d);
}

}  // namespace

bool named_adapter(int fd)
{
    char link[64], target[128];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int saved = errno;
    const ssize_t n = readlink(link, target, sizeof target - 1);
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
    // Nothing can write it: a stray write (stdio's own, on a descriptor
    // handed to it) cannot move the position.
    libc::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    if (flags & O_NONBLOCK)
        libc::fcntl(fd, F_SETFL, O_NONBLOCK);
    const int access = flags & O_ACCMODE;
    keep(fd, {.readable = access != O_WRONLY, .writable = access != O_RDONLY});
    mark(fd);
    return fd;
}

std::optional<OpenState> adapter(int fd, bool look)
{
    if (!marked(fd)) {
        if (!look || fd < 0 || !named_adapter(fd))
            return std::nullopt;
        mark(fd);
    }
    std::optional<OpenState> s = proven(fd);
    if (!s)
        forget(fd);
    return s;
}

unsigned highest_descriptor() { return highest.load(std::memory_order_relaxed); }

void keep(int fd, const OpenState &s)
{
    const int saved = errno;
    libc::lseek64(fd, position_of(s), SEEK_SET);
    errno = saved;
}

void forget(int fd)
{
    if (Word *w = word_of(fd, false))
        w->fetch_and(~bit_of(fd), std::memory_order_release);
}

void copied(int from, int to)
{
    if (to < 0 || to == from)
        return;
    if (adapter(from))
        mark(to);
    else
        forget(to);
}

}  // namespace vpca
