#include "certs/tls_config.hpp"

#include <gnutls/x509.h>

#include "certs/node_ca.hpp"
#include "certs/tls_library.hpp"

namespace tovan::certs {

Result<TLSClientConfig> TLSConfigFromPem(std::string_view pem, std::string serverName) {
  if (auto ready = InitGnuTLS(); !ready) return ready.error();
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                    static_cast<unsigned>(pem.size())};
  gnutls_datum_t der{};
  if (gnutls_pem_base64_decode2("CERTIFICATE", &in, &der) < 0) return Error("failed to decode server certificate");
  std::unique_ptr<unsigned char, void (*)(void*)> derOwner(der.data, gnutls_free);

  gnutls_x509_crt_t crt = nullptr;
  int rv = gnutls_x509_crt_init(&crt);
  if (rv >= 0) {
    rv = gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER);
    gnutls_x509_crt_deinit(crt);
  }
  if (rv < 0) return Error(gnutls_strerror(rv)).wrap("failed to parse server certificate");

  gnutls_certificate_credentials_t cred = nullptr;
  if (rv = gnutls_certificate_allocate_credentials(&cred); rv < 0)
    return Error(gnutls_strerror(rv)).wrap("failed to parse server certificate");
  std::shared_ptr<gnutls_certificate_credentials_st> roots(cred, gnutls_certificate_free_credentials);
  if (rv = gnutls_certificate_set_x509_trust_mem(cred, &der, GNUTLS_X509_FMT_DER); rv < 1)
    return Error(gnutls_strerror(rv < 0 ? rv : GNUTLS_E_NO_CERTIFICATE_FOUND)).wrap("failed to parse server certificate");
  return TLSClientConfig{std::move(roots), std::move(serverName)};
}

Result<TLSClientConfig> GetTovanClientTLSConfig() {
  return TLSConfigFromPem(EmbeddedNodeCertificate(), std::string(FixedServerName()));
}

}  // namespace tovan::certs
