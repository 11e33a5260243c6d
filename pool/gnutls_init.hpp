#pragma once
// GnuTLS initialises itself from a library constructor, which a static library (the Windows build)
// does not have: the first use in a program initialises it, once. Never undone: a shared GnuTLS keeps
// its state until the process ends too. A failure shows in the GnuTLS call that follows.

#include <gnutls/gnutls.h>

namespace vt {

inline void init_gnutls() {
    [[maybe_unused]] static const int rc = gnutls_global_init();
}

}  // namespace vt
