// Owners for the OpenSSL objects the test support creates: each frees with its own function.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace TalvixId::testing {

template <auto Free>
struct OpenSslDeleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

template <typename T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<Free>>;

using Bio = OpenSslPtr<BIO, BIO_free>;
using X509Cert = OpenSslPtr<X509, X509_free>;
using PrivateKey = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;

}  // namespace TalvixId::testing
