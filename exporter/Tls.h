// The endpoint's TLS as the web configuration asks for it, set on an OpenSSL
// context: certificate chain and key, TLS versions, client certificates. The
// files are read whole first (regular files only, so that none can hold
// start-up), then parsed from memory.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "exporter/WebConfig.h"

namespace swexport {

// Sets tls on pCtx, a server context the caller owns. False, with one line
// naming the file and what is wrong with it (no certificate, no unencrypted
// key, a key that does not match the certificate, no CA certificate).
bool ConfigureTls(SSL_CTX* pCtx, const TlsConfig& tls, std::string& strError);

}  // namespace swexport
