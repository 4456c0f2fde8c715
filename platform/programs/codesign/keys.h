#pragma once

// Key pairs and signatures of the signing tool, through OpenSSL's EVP interface: Ed25519,
// or ECDSA on P-256 where the library has no Ed25519.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

namespace codesign {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A fresh key pair; null on failure.
Pkey GenerateKey();
// PEM texts; empty on failure.
std::string PublicPem(EVP_PKEY *key);
std::string PrivatePem(EVP_PKEY *key);
// Parses a PEM public or private key; null when it does not parse or is of a kind the tool
// does not sign with.
Pkey LoadPublic(const std::string &pem);
Pkey LoadPrivate(const std::string &pem);
// "ed25519" or "ecdsa-p256"; empty for any other key.
std::string Algorithm(EVP_PKEY *key);
// Lowercase hex SHA-256 of the key's DER public key; empty on failure.
std::string KeyId(EVP_PKEY *key);

bool Sign(EVP_PKEY *key, const std::string &message, std::string &signature);
bool Verify(EVP_PKEY *key, const std::string &message, const std::string &signature);

std::string Hex(const unsigned char *p, size_t n);
std::string Base64(const std::string &bytes);
// False when text is not padded base64.
bool FromBase64(const std::string &text, std::string &bytes);

// Seconds since 1970 in 64-bit arithmetic, whatever the width of time_t.
int64_t Now();
// "YYYY-MM-DD" (UTC midnight) to seconds; false when it does not parse.
bool ParseDate(const std::string &text, int64_t &seconds);
std::string FormatDate(int64_t seconds);

}  // namespace codesign
