/*
 * Converts bytes to Base64 text and back. The encoder returns a malloc'ed string that the caller
 * frees, or null; the decoder fills a buffer of the caller's and answers 1 or 0. Both report
 * failures through setErr.
 */
#include <stdlib.h>
#include <string.h>

#include "internal.h"
#include "tavoplatform/misc.h"

using namespace tavoplat;

static const char kSrc[] = "base64";
static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

extern "C" {

char *SzBase64EncodeFull(const unsigned char *data, size_t len) {
    if (!data && len) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return nullptr;
    }
    // Keeps the rounding up, the multiplication by four and the extra byte for the NUL from
    // wrapping around size_t.
    if (len > (static_cast<size_t>(-1) / 4) * 3 - 3) {
        setErr(kErrRange, kSrc, __LINE__);
        return nullptr;
    }
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    size_t outLen = (len + 2) / 3 * 4;
    char *out = static_cast<char *>(malloc(outLen + 1));
    if (!out) {
        setErr(kErrNoMemory, kSrc, __LINE__);
        return nullptr;
    }
    size_t o = 0;
    for (size_t i = 0; i < len; i += 3) {
        unsigned v = static_cast<unsigned>(data[i]) << 16;
        if (i + 1 < len) v |= static_cast<unsigned>(data[i + 1]) << 8;
        if (i + 2 < len) v |= data[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? kAlphabet[v & 63] : '=';
    }
    out[o] = '\0';
    return out;
}

// On entry *pLen is the capacity of out, on success the number of bytes decoded. On failure *pLen
// is unchanged, but out may already hold the first bytes.
int TAVOEncodingBase64Decode(const char *text, int len, unsigned char *out, int *pLen) {
    if (!text || len < 0 || !out || !pLen || *pLen < 0) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return 0;
    }
    int cap = *pLen, o = 0, pad = 0;
    unsigned acc = 0;
    int bits = 0;
    for (int i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            ++pad;
            continue;
        }
        int s = sextet(c);
        if (s < 0 || pad) {  // a stray character, or data after padding
            setErr(kErrInvalid, kSrc, __LINE__);
            return 0;
        }
        // Only the low "bits" bits of acc are still pending; older ones drift out at the top. For
        // "TQ==", 19 and 16 give acc 1232 with 12 bits, so the byte is 1232 >> 4 = 77, 'M', and 4
        // bits stay over.
        acc = (acc << 6) | static_cast<unsigned>(s);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (o >= cap) {
                setErr(kErrRange, kSrc, __LINE__);
                return 0;
            }
            out[o++] = static_cast<unsigned char>((acc >> bits) & 0xff);
        }
    }
    // One to four sextets leave 6, 4, 2 or 0 bits over, so 6 means a single sextet in the last
    // group. Padding may be left out: "TQ" decodes like "TQ==".
    if (pad > 2 || bits >= 6) {  // a lone sextet cannot end a text
        setErr(kErrInvalid, kSrc, __LINE__);
        return 0;
    }
    *pLen = o;
    return 1;
}
}
