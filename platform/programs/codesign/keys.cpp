// Keys and signatures through EVP.

#include "keys.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
#include <openssl/core_names.h>
#else
#include <openssl/ec.h>
#endif
#include <sys/time.h>

#include <cstring>
#include <vector>

namespace codesign {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// This test and isP256 decide which keys the code handles: Algorithm turns them into a name,
// acceptable drops a loaded key without one, and Sign and Verify pick their route by this one.
// Where the library lacks Ed25519 it answers false, so the Ed25519 branches there are not entered.
bool isEd25519(EVP_PKEY *key) {
#ifdef EVP_PKEY_ED25519
    return EVP_PKEY_id(key) == EVP_PKEY_ED25519;
#else
    (void)key;
    return false;
#endif
}

bool isP256(EVP_PKEY *key) {
    if (EVP_PKEY_id(key) != EVP_PKEY_EC) return false;
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    char group[64] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &len) != 1)
        return false;
    // The same curve goes by an X9.62 name and a NIST name, and either may be reported.
    return strcmp(group, "prime256v1") == 0 || strcmp(group, "P-256") == 0;
#else
    const EC_KEY *ec = EVP_PKEY_get0_EC_KEY(key);
    return ec && EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) == NID_X9_62_prime256v1;
#endif
}

// Copies the text out, because data points into the BIO's own buffer, which goes away with the
// BIO.
std::string bioText(BIO *bio) {
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Takes ownership of raw and frees it when Algorithm has no name for it, so the loaders answer
// null both for text that does not parse and for a key of another kind.
Pkey acceptable(EVP_PKEY *raw) {
    Pkey key(raw, EVP_PKEY_free);
    if (key && Algorithm(key.get()).empty()) key.reset();
    return key;
}

}  // namespace

// Makes an Ed25519 key where the library has it, otherwise a P-256 one; null when any step fails.
Pkey GenerateKey() {
#ifdef EVP_PKEY_ED25519
    Ctx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY *raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return Pkey(nullptr, EVP_PKEY_free);
    return Pkey(raw, EVP_PKEY_free);
#else
    Ctx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY *raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return Pkey(nullptr, EVP_PKEY_free);
    return Pkey(raw, EVP_PKEY_free);
#endif
}

std::string PublicPem(EVP_PKEY *key) {
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return "";
    return bioText(bio.get());
}

std::string PrivatePem(EVP_PKEY *key) {
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return "";
    return bioText(bio.get());
}

Pkey LoadPublic(const std::string &pem) {
    // The BIO reads straight from pem without copying, so pem has to outlive it.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return Pkey(nullptr, EVP_PKEY_free);
    return acceptable(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

Pkey LoadPrivate(const std::string &pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return Pkey(nullptr, EVP_PKEY_free);
    // An empty pass phrase: keys of the store are never encrypted, and no prompt may appear.
    static char empty[] = "";
    return acceptable(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, empty));
}

std::string Algorithm(EVP_PKEY *key) {
    if (!key) return "";
    if (isEd25519(key)) return "ed25519";
    if (isP256(key)) return "ecdsa-p256";
    return "";
}

// Hashes the DER form of the public half, so a private key and its public key get the same
// identifier: 64 hex digits, or an empty string on failure.
std::string KeyId(EVP_PKEY *key) {
    unsigned char *der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free below.
    int n = i2d_PUBKEY(key, &der);
    if (n <= 0) return "";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const bool ok = EVP_Digest(der, static_cast<size_t>(n), md, &len, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    return ok ? Hex(md, len) : "";
}

// Both routes ask for the length with a null buffer first, then sign. Ed25519 takes the whole
// message in one call and no separate digest; P-256 signs a SHA-256 of it. signature is left
// unchanged on failure.
bool Sign(EVP_PKEY *key, const std::string &message, std::string &signature) {
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx) return false;
    const unsigned char *msg = reinterpret_cast<const unsigned char *>(message.data());
    size_t len = 0;
    if (isEd25519(key)) {
#ifdef EVP_PKEY_ED25519
        if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &len, msg, message.size()) != 1)
            return false;
        std::vector<unsigned char> sig(len);
        if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg, message.size()) != 1) return false;
        signature.assign(reinterpret_cast<char *>(sig.data()), len);
        return true;
#else
        return false;
#endif
    }
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), msg, message.size()) != 1 ||
        EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1)
        return false;
    std::vector<unsigned char> sig(len);
    if (EVP_DigestSignFinal(ctx.get(), sig.data(), &len) != 1) return false;
    // The first call gave an upper bound; a DER-encoded ECDSA signature is often shorter, so only
    // the len bytes really written are kept.
    signature.assign(reinterpret_cast<char *>(sig.data()), len);
    return true;
}

// Has to mirror Sign's choice of route and digest. Only a result of exactly 1 counts, so a
// mismatch (0) and a library error (possibly negative) both answer false.
bool Verify(EVP_PKEY *key, const std::string &message, const std::string &signature) {
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx) return false;
    const unsigned char *msg = reinterpret_cast<const unsigned char *>(message.data());
    const unsigned char *sig = reinterpret_cast<const unsigned char *>(signature.data());
    if (isEd25519(key)) {
#ifdef EVP_PKEY_ED25519
        return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
               EVP_DigestVerify(ctx.get(), sig, signature.size(), msg, message.size()) == 1;
#else
        return false;
#endif
    }
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerifyUpdate(ctx.get(), msg, message.size()) == 1 &&
           EVP_DigestVerifyFinal(ctx.get(), sig, signature.size()) == 1;
}

std::string Hex(const unsigned char *p, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 0xf];
    }
    return out;
}

std::string Base64(const std::string &bytes) {
    // Every started group of three bytes becomes four characters, and EVP_EncodeBlock adds a NUL:
    // 5 bytes need 4 * 2 + 1 = 9. The count it returns leaves the NUL out.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(bytes.data()),
                            static_cast<int>(bytes.size()));
    return n < 0 ? "" : std::string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n));
}

bool FromBase64(const std::string &text, std::string &bytes) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return false;
    // EVP_DecodeBlock tolerates blanks and line ends around the text, so checking the characters
    // first keeps such variants out.
    for (char c : text)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=')
            return false;
    std::vector<unsigned char> out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return false;
    size_t len = static_cast<size_t>(n);
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
    bytes.assign(reinterpret_cast<char *>(out.data()), len);
    return true;
}

int64_t Now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec);
}

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at its very end.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Months from March run 31, 30, 31, 30, 31 days, 153 for each five, which this formula
    // reproduces. For January, m - 3 would be negative, hence the + 9.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 2000-03-01, era is 5 and doe 0: 730485 - 719468 = 11017.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

bool ParseDate(const std::string &text, int64_t &seconds) {
    int y = 0, m = 0, d = 0;
    char tail = 0;
    // The extra %c has to stay unmatched: a fourth conversion means text was left after the day.
    if (text.size() != 10 || sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3)
        return false;
    if (y < 1970 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return false;
    const int64_t days = daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
    // Reject 2025-02-30 and the like: the date must survive the round trip.
    seconds = days * 86400;
    // February 30 comes back as a date in March and fails the comparison, as does a field written
    // with a sign or blank. seconds has been overwritten by then, even when the answer is false.
    return FormatDate(seconds) == text;
}

std::string FormatDate(int64_t seconds) {
    // Rounds down for times before 1970 too: -1 becomes day -1, 1969-12-31, where plain division
    // would give day 0.
    int64_t z = (seconds >= 0 ? seconds : seconds - 86399) / 86400 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. For doe 1460, the leap day ending the first
    // four years, (1460 - 1) / 365 gives year 3; without the correction it would be 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Reverses the 153-day month formula of daysFromCivil: doy 306 gives mp 10 and d 1, which is
    // January 1, and the year then moves up by one.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    char buf[32];
    snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    return buf;
}

}  // namespace codesign
