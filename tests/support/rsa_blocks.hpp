#pragma once
// Datagrams as the platform makes them: each piece of plaintext encrypted as one RSA block with
// the public half of a key; and the key as the agent's key file holds it.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/cHandle.hpp"

namespace morva::test {

using RsaKey = base::CHandle<EVP_PKEY, EVP_PKEY_free>;

// The key of a PEM text (any form OpenSSL reads).
inline RsaKey KeyFromPem(const std::string& pem) {
  base::CHandle<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  RsaKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw std::runtime_error("cannot read the test key");
  return key;
}

// The key in PKCS #1 form ("BEGIN RSA PRIVATE KEY"), as the agent's key file holds it.
inline std::string Pkcs1Pem(EVP_PKEY* key) {
  base::CHandle<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("cannot write the test key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Each piece as one block, with the given padding (RSAES-PKCS1-v1_5 unless told otherwise).
inline std::string EncryptBlocks(EVP_PKEY* key, const std::vector<std::string>& pieces,
                                 int padding = RSA_PKCS1_PADDING) {
  std::string out;
  for (const auto& piece : pieces) {
    base::CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    const auto* in = reinterpret_cast<const unsigned char*>(piece.data());
    std::size_t length = 0;
    if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), padding) != 1 ||
        EVP_PKEY_encrypt(context.get(), nullptr, &length, in, piece.size()) != 1)
      throw std::runtime_error("cannot encrypt");
    std::string block(length, '\0');
    if (EVP_PKEY_encrypt(context.get(), reinterpret_cast<unsigned char*>(block.data()), &length, in, piece.size()) != 1)
      throw std::runtime_error("cannot encrypt");
    out += block.substr(0, length);
  }
  return out;
}

}  // namespace morva::test
