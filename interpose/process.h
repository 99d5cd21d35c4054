// This process, as the library needs to know it without asking the kernel
// at every call.
#pragma once

#include <sys/types.h>

namespace vpca {

// This process's id, from the library's load and each fork.
pid_t own_pid();

// Whether the caller is a vfork child (posix_spawn's, Python's subprocess
// module's): it runs in its parent's memory until it execs or exits, so
// the descriptors it closes, dups or opens are its own while what the
// library keeps of descriptors is its parent's. One system call.
bool in_vfork_child();

}  // namespace vpca
