#pragma once
// The TLS settings of a QUIC connection to the node: the embedded certificate as the only trusted
// root, and the fixed server name to verify, whatever address was dialled.
#include <memory>
#include <string>
#include <string_view>

#include <gnutls/gnutls.h>

#include "base/error.hpp"

namespace tovan::certs {

struct TLSClientConfig {
  std::shared_ptr<gnutls_certificate_credentials_st> roots;  // trust store holding the one root
  std::string serverName;
};

// Built anew for every dial. No ALPN, no client certificate: the caller sets only TLS 1.3.
Result<TLSClientConfig> GetTovanClientTLSConfig();

// The same from any PEM text and name.
Result<TLSClientConfig> TLSConfigFromPem(std::string_view pem, std::string serverName);

}  // namespace tovan::certs
