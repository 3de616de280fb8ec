// A throwaway self-signed certificate for 127.0.0.1, written to PEM files for a test.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace talvora::rooms::testing {

// The constructor makes the key and both files and the destructor removes them, so an instance
// must outlive whatever opens the paths. Both paths stay empty when no temporary directory could
// be made.
struct TlsFiles {
  std::string cert;
  std::string key;

  TlsFiles() {
    char directory_template[] = "/tmp/rooms-tls-XXXXXX";
    const char* directory = ::mkdtemp(directory_template);
    if (directory == nullptr) return;
    directory_ = directory;
    EVP_PKEY* key_pair = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from one minute before now until one hour after.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key_pair);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject and the certificate's own key signs it, which makes it self-signed.
    // Signing comes last because the signature covers the fields set above.
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key_pair, EVP_sha256());

    cert = directory_ + "/cert.pem";
    key = directory_ + "/key.pem";
    if (FILE* out = std::fopen(cert.c_str(), "w")) {
      PEM_write_X509(out, certificate);
      std::fclose(out);
    }
    if (FILE* out = std::fopen(key.c_str(), "w")) {
      // No cipher and no passphrase, so the key can be loaded without a prompt.
      PEM_write_PrivateKey(out, key_pair, nullptr, nullptr, 0, nullptr, nullptr);
      std::fclose(out);
    }
    X509_free(certificate);
    EVP_PKEY_free(key_pair);
  }
  ~TlsFiles() {
    if (directory_.empty()) return;
    // The files go first, since rmdir removes only an empty directory.
    std::remove(cert.c_str());
    std::remove(key.c_str());
    ::rmdir(directory_.c_str());
  }
  // A copy would delete the same directory twice.
  TlsFiles(const TlsFiles&) = delete;
  TlsFiles& operator=(const TlsFiles&) = delete;

 private:
  std::string directory_;
};

}  // namespace talvora::rooms::testing
