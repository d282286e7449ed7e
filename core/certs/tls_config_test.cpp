#include "certs/tls_config.hpp"

#include <ctime>
#include <string>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "certs/node_ca.hpp"

namespace tovan::certs {
namespace {

struct Crt {
  gnutls_x509_crt_t crt = nullptr;
  explicit Crt(std::string_view pem) {
    gnutls_x509_crt_init(&crt);
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())), static_cast<unsigned>(pem.size())};
    EXPECT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM), 0);
  }
  ~Crt() { gnutls_x509_crt_deinit(crt); }
};

std::string dn(gnutls_x509_crt_t crt, bool issuer) {
  char buf[512];
  size_t n = sizeof buf;
  int rv = issuer ? gnutls_x509_crt_get_issuer_dn(crt, buf, &n) : gnutls_x509_crt_get_dn(crt, buf, &n);
  return rv == 0 ? std::string(buf, n) : "";
}

std::time_t utc(int y, int m, int d) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  return timegm(&t);
}

// The certificate the build embeds by default has the properties the node's deployment gives it.
TEST(NodeCertificate, DefaultHasTheDeployedProperties) {
  auto pem = EmbeddedNodeCertificate();
  EXPECT_EQ(pem.size(), 1118u);
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  Crt c(pem);
  EXPECT_EQ(gnutls_x509_crt_get_version(c.crt), 3);
  unsigned char serial[32];
  size_t serialLen = sizeof serial;
  ASSERT_EQ(gnutls_x509_crt_get_serial(c.crt, serial, &serialLen), 0);
  EXPECT_EQ(std::vector<unsigned char>(serial, serial + serialLen), std::vector<unsigned char>{1});
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(c.crt, &bits), GNUTLS_PK_RSA);
  EXPECT_EQ(bits, 2048u);
  gnutls_datum_t mod{}, exp{};
  ASSERT_EQ(gnutls_x509_crt_get_pk_rsa_raw(c.crt, &mod, &exp), 0);
  EXPECT_EQ(std::vector<unsigned char>(exp.data, exp.data + exp.size), (std::vector<unsigned char>{1, 0, 1}));
  gnutls_free(mod.data);
  gnutls_free(exp.data);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(c.crt), GNUTLS_SIGN_RSA_SHA256);
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(c.crt), utc(2025, 9, 6));
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(c.crt), utc(2035, 9, 4));
  std::string name(FixedServerName());
  EXPECT_EQ(dn(c.crt, false), "CN=" + name);
  EXPECT_EQ(dn(c.crt, true), "CN=" + name);
  EXPECT_TRUE(gnutls_x509_crt_check_hostname(c.crt, name.c_str()));
}

TEST(NodeCertificate, SubjectAlternativeNamesAreExactlyTheFour) {
  Crt c(EmbeddedNodeCertificate());
  std::vector<std::string> names;
  for (unsigned i = 0;; ++i) {
    char buf[256];
    size_t n = sizeof buf;
    unsigned critical = 0;
    int type = gnutls_x509_crt_get_subject_alt_name(c.crt, i, buf, &n, &critical);
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    ASSERT_GE(type, 0);
    if (type == GNUTLS_SAN_DNSNAME) names.emplace_back(buf, n);
    if (type == GNUTLS_SAN_IPADDRESS) names.push_back(n == 4 ? "v4:" + std::to_string(buf[0]) + "." +
                                                                  std::to_string(buf[3])
                                                            : "v6:" + std::to_string(buf[15]));
  }
  EXPECT_EQ(names, (std::vector<std::string>{std::string(FixedServerName()), "localhost", "v4:127.1", "v6:1"}));
}

TEST(TLSConfig, EmbeddedCertificateBecomesTheRootWithTheFixedName) {
  auto cfg = GetTovanClientTLSConfig();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->serverName, FixedServerName());
  ASSERT_NE(cfg->roots, nullptr);
}

TEST(TLSConfig, BadPemIsRefusedWithItsStep) {
  std::string pem(EmbeddedNodeCertificate());
  std::string garbled = pem;
  garbled.replace(100, 40, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  struct Case {
    std::string pem;
    std::string want;  // the whole text, or its start
  } cases[] = {
      {"", "failed to decode server certificate"},
      {"not a certificate", "failed to decode server certificate"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "failed to decode server certificate"},
      {garbled, "failed to parse server certificate: "},
  };
  for (auto& c : cases) {
    auto r = TLSConfigFromPem(c.pem, "x");
    ASSERT_FALSE(r) << c.pem;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
    if (c.want.back() != ' ') {
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

}  // namespace
}  // namespace tovan::certs
