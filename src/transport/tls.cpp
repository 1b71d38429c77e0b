#include "transport/tls.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace varnix::transport {
namespace {

using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Certs = std::vector<Cert>;

Result<Certs> readCertificates(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!in) {
    ERR_clear_error();
    return failf("{} {}: cannot read the file", kCaFileVariable, path);
  }
  Certs out;
  while (X509* c = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) out.emplace_back(c, X509_free);
  // The loop ends on the end of the file, which OpenSSL reports as an error.
  ERR_clear_error();
  if (out.empty()) return failf("{} {}: no PEM certificate in the file", kCaFileVariable, path);
  return out;
}

// Each file is read once per process; its certificates live as long as
// the process, since curl may call back for them from any handle.
Result<const Certs*> certificatesOf(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, Certs> loaded;
  std::lock_guard lk(mu);
  if (auto it = loaded.find(path); it != loaded.end()) return &it->second;
  auto certs = readCertificates(path);
  if (!certs) return fail(certs.error());
  return &loaded.emplace(path, std::move(*certs)).first->second;
}

// Called by curl with each new TLS context, after the system's store is
// loaded into it.
CURLcode addCertificates(CURL*, void* sslContext, void* data) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  for (const auto& c : *static_cast<const Certs*>(data)) X509_STORE_add_cert(store, c.get());
  ERR_clear_error();  // a certificate the store holds already
  return CURLE_OK;
}

}  // namespace

Result<void> TrustHubCertificates(void* curl) {
  const char* path = std::getenv(kCaFileVariable);
  if (path == nullptr || *path == '\0') return {};
  auto certs = certificatesOf(path);
  if (!certs) return fail(certs.error());
  CURL* e = static_cast<CURL*>(curl);
  if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &addCertificates) != CURLE_OK)
    return failf("{}: this libcurl cannot add certificates to its TLS store", kCaFileVariable);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<Certs*>(*certs));
  return {};
}

}  // namespace varnix::transport
