#include "interpose/libc.h"

#include <dlfcn.h>

namespace vpca::libc {

void *lookup(const char *name) { return dlsym(RTLD_NEXT, name); }

void resolve_all()
{
#define VPCA_LIBC(name, symbol, ...) name.get();
#define VPCA_CHIP VPCA_LIBC
#define VPCA_OWN(symbol)
#include "interpose/interposed.h"
#undef VPCA_LIBC
#undef VPCA_CHIP
#undef VPCA_OWN
}

}  // namespace vpca::libc
