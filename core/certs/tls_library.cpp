#include "certs/tls_library.hpp"

#include <gnutls/gnutls.h>

namespace tovan::certs {

Result<> InitGnuTLS() {
  static const int rv = gnutls_global_init();
  if (rv < 0) return Error(gnutls_strerror(rv)).wrap("TLS library set-up");
  return Result<>{};
}

}  // namespace tovan::certs
