#pragma once
// GnuTLS's process-wide set-up, made at the first QUIC use instead of when the program loads.
#include "base/error.hpp"

namespace tovan::certs {

// Once, for every caller at once; later calls give the first one's result. Every GnuTLS use comes
// after it: the core skips the set-up GnuTLS otherwise runs at load (GNUTLS_SKIP_GLOBAL_INIT),
// which costs the pages of its tables and PKCS#11 modules in every core, QUIC or not.
Result<> InitGnuTLS();

}  // namespace tovan::certs
