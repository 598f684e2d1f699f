/*
 * Sets up an OpenSSL server context from PEM files, protocol versions and a client certificate
 * policy. ConfigureTls loads the certificates and key first, then the client CAs and the verify
 * mode, and stops at the first failure with its reason in strError. ReadPem brings each file into
 * memory, and the certificates are parsed from there one at a time. OpenSSL's error queue, which
 * belongs to the thread, is shared by all these steps, so they clear it lest an old error be given
 * as the cause of a later failure.
 */
#include "exporter/Tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace swexport {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Takes the oldest error, the one nearest the cause, and drops the rest of the queue, so it can be
// asked only once for each failure.
std::string OpenSslError() {
  const unsigned long nError = ERR_get_error();
  ERR_clear_error();
  if (nError == 0) return "no PEM block found";
  char szText[256];
  ERR_error_string_n(nError, szText, sizeof szText);
  return szText;
}

// Returning 1 lets the handshake go on whatever the chain check found, for the modes that ask for
// a certificate without verifying it.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }
int NoPassphrase(char*, int, int, void*) { return 0; }  // never asks on a terminal

// The PEM text of a file named by pszKey, as a memory BIO; null, with the
// reason, when the file cannot be read.
Bio ReadPem(const char* pszKey, const std::string& strFile, std::string& strError) {
  std::string strText, strWhy;
  if (!ReadRegularFile(strFile, strText, strWhy)) {
    strError = std::string(pszKey) + " '" + strFile + "' " + strWhy;
    return Bio(nullptr, BIO_free);
  }
  Bio pBio(BIO_new(BIO_s_mem()), BIO_free);
  // An empty file passes here, with 0 bytes to write and 0 written; it is refused later, when
  // nothing can be parsed from it.
  if (pBio && BIO_write(pBio.get(), strText.data(), static_cast<int>(strText.size())) !=
                  static_cast<int>(strText.size()))
    pBio.reset();
  if (!pBio) strError = "cannot hold " + strFile + " in memory: " + OpenSslError();
  return pBio;
}

// Every certificate of a PEM file, in order, each handed to take; false,
// with the reason, when the file holds none or cannot be read.
template <class Take>
bool EachCertificate(const char* pszKey, const std::string& strFile, Take take,
                     std::string& strError) {
  Bio pBio = ReadPem(pszKey, strFile, strError);
  if (!pBio) return false;
  size_t nCount = 0;
  while (Cert pCert{PEM_read_bio_X509(pBio.get(), nullptr, NoPassphrase, nullptr), X509_free}) {
    // take returns false when OpenSSL refuses the certificate, and the reason is then still in the
    // queue.
    if (!take(std::move(pCert))) {
      strError = std::string(pszKey) + " '" + strFile + "': " + OpenSslError();
      return false;
    }
    ++nCount;
  }
  // Running out of certificates counts as an error to OpenSSL. Left in the queue, it would be
  // reported for the next failure, such as one in loading the key.
  ERR_clear_error();  // the end of the file
  if (nCount > 0) return true;
  strError = std::string(pszKey) + " '" + strFile + "' holds no PEM certificate";
  return false;
}

bool UseCertificateAndKey(SSL_CTX* pCtx, const TlsConfig& tls, std::string& strError) {
  X509* pLeaf = nullptr;
  const bool bCerts = EachCertificate(
      "cert_file", tls.strCertFile,
      [&](Cert pCert) {
        // Order in the file matters: the first certificate is the server's own, and the later ones
        // are sent as its chain. The chain call takes its certificate over, hence release();
        // SSL_CTX_use_certificate keeps a reference of its own, so pCert may let go. pLeaf only
        // marks that the first has been seen.
        if (pLeaf) return SSL_CTX_add0_chain_cert(pCtx, pCert.release()) == 1;
        pLeaf = pCert.get();
        return SSL_CTX_use_certificate(pCtx, pCert.get()) == 1;
      },
      strError);
  if (!bCerts) return false;
  Bio pBio = ReadPem("key_file", tls.strKeyFile, strError);
  if (!pBio) return false;
  Key pKey(PEM_read_bio_PrivateKey(pBio.get(), nullptr, NoPassphrase, nullptr), EVP_PKEY_free);
  if (!pKey) {
    strError =
        "key_file '" + tls.strKeyFile + "' holds no unencrypted PEM private key: " + OpenSslError();
    return false;
  }
  // Compared before the key is handed to the context, so that a mismatch gets a message naming
  // both files. The queue is cleared because that message does not use it.
  if (X509_check_private_key(SSL_CTX_get0_certificate(pCtx), pKey.get()) != 1) {
    ERR_clear_error();
    strError = "key_file '" + tls.strKeyFile + "' does not match cert_file '" + tls.strCertFile +
               "' (the key is not the certificate's)";
    return false;
  }
  if (SSL_CTX_use_PrivateKey(pCtx, pKey.get()) == 1) return true;
  strError = "key_file '" + tls.strKeyFile + "' cannot be used: " + OpenSslError();
  return false;
}

bool SetClientAuth(SSL_CTX* pCtx, const TlsConfig& tls, std::string& strError) {
  if (!tls.strClientCaFile.empty() && !EachCertificate(
                                          "client_ca_file", tls.strClientCaFile,
                                          [pCtx](const Cert& pCert) {
                                            // Both are needed: the store is what client
                                            // certificates are checked against, while the client
                                            // CA list holds the names sent to the client, by which
                                            // it can choose a certificate.
                                            return X509_STORE_add_cert(SSL_CTX_get_cert_store(pCtx),
                                                                       pCert.get()) == 1 &&
                                                   SSL_CTX_add_client_CA(pCtx, pCert.get()) == 1;
                                          },
                                          strError))
    return false;
  // SSL_VERIFY_PEER asks for a certificate but lets a client without one in; adding
  // SSL_VERIFY_FAIL_IF_NO_PEER_CERT refuses that client. A null callback leaves OpenSSL's verdict
  // in force, so with VerifyClientCertIfGiven no certificate is accepted but a bad one is not.
  switch (tls.eClientAuth) {
    case ClientAuth::NoClientCert: SSL_CTX_set_verify(pCtx, SSL_VERIFY_NONE, nullptr); break;
    case ClientAuth::RequestClientCert:
      SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER, AcceptAnyCertificate);
      break;
    case ClientAuth::RequireAnyClientCert:
      SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         AcceptAnyCertificate);
      break;
    case ClientAuth::VerifyClientCertIfGiven:
      SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::RequireAndVerifyClientCert:
      SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  return true;
}

}  // namespace

bool ConfigureTls(SSL_CTX* pCtx, const TlsConfig& tls, std::string& strError) {
  SSL_CTX_set_default_passwd_cb(pCtx, NoPassphrase);
  SSL_CTX_set_min_proto_version(pCtx, tls.nMinVersion);
  SSL_CTX_set_max_proto_version(pCtx, tls.nMaxVersion);
  // A client may not make the server handshake again on a connection.
  SSL_CTX_set_options(pCtx, SSL_OP_NO_RENEGOTIATION);
  // The && keeps the first failure's reason in strError. After false the context may be partly set
  // up, so it should not be used to serve.
  return UseCertificateAndKey(pCtx, tls, strError) && SetClientAuth(pCtx, tls, strError);
}

}  // namespace swexport
