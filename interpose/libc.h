// The C library's own functions behind the ones this library puts in their
// place. Each is looked up once (dlsym takes a lock): all of them when the
// library loads, so that a signal handler or a thread that reaches one
// never makes the first lookup; one that a constructor needs before then
// is looked up on its first call.
#pragma once

#include <atomic>
#include <cstdio>

#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace vpca::libc {

void *lookup(const char *name);

template <typename F>
struct Function {
    const char *name;
    mutable std::atomic<F> f{nullptr};

    F get() const
    {
        F p = f.load(std::memory_order_relaxed);
        if (!p) {
            p = reinterpret_cast<F>(lookup(name));
            f.store(p, std::memory_order_relaxed);
        }
        return p;
    }
    template <typename... A>
    auto operator()(A... a) const
    {
        return get()(a...);
    }
};

// Looks every one up; from the library's first constructor.
void resolve_all();

using Open = int (*)(const char *, int, ...);
using OpenAt = int (*)(int, const char *, int, ...);
using Open2 = int (*)(const char *, int);
using OpenAt2 = int (*)(int, const char *, int);
using Read = ssize_t (*)(int, void *, size_t);
using Write = ssize_t (*)(int, const void *, size_t);
using PRead = ssize_t (*)(int, void *, size_t, off_t);
using PRead64 = ssize_t (*)(int, void *, size_t, off64_t);
using PWrite = ssize_t (*)(int, const void *, size_t, off_t);
using PWrite64 = ssize_t (*)(int, const void *, size_t, off64_t);
using ReadV = ssize_t (*)(int, const iovec *, int);
using PReadV = ssize_t (*)(int, const iovec *, int, off_t);
using PReadV64 = ssize_t (*)(int, const iovec *, int, off64_t);
using PReadV2 = ssize_t (*)(int, const iovec *, int, off_t, int);
using PReadV64v2 = ssize_t (*)(int, const iovec *, int, off64_t, int);
using ReadChk = ssize_t (*)(int, void *, size_t, size_t);
using PReadChk = ssize_t (*)(int, void *, size_t, off_t, size_t);
using PRead64Chk = ssize_t (*)(int, void *, size_t, off64_t, size_t);
using Stat = int (*)(const char *, struct stat *);
using Stat64 = int (*)(const char *, struct stat64 *);
using FStat = int (*)(int, struct stat *);
using FStat64 = int (*)(int, struct stat64 *);
using FStatAt = int (*)(int, const char *, struct stat *, int);
using FStatAt64 = int (*)(int, const char *, struct stat64 *, int);

#define VPCA_LIBC(name, symbol, ...) inline const Function<__VA_ARGS__> name{#symbol};
#define VPCA_CHIP VPCA_LIBC
#define VPCA_OWN(symbol)
#include "interpose/interposed.h"
#undef VPCA_LIBC
#undef VPCA_CHIP
#undef VPCA_OWN

}  // namespace vpca::libc
