// Loaded by the exporter under the name "libssl.so", before Debian's civetweb
// asks for OpenSSL by that name: civetweb 1.15 is built for OpenSSL 1.1's
// functions, and calls SSL_get_peer_certificate, which OpenSSL 3 has
// renamed, after every TLS handshake (a null call without this). Every other
// function it asks for is found in libssl.so.3, on which this depends.
#include <openssl/ssl.h>

#undef SSL_get_peer_certificate

extern "C" __attribute__((visibility("default"))) X509* SSL_get_peer_certificate(const SSL* pSsl) {
  return SSL_get1_peer_certificate(pSsl);  // the same reference counting
}
