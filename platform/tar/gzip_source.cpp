// gzip data as gzip -d reads it, for the tar reader.

#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <string>

#include "tar/tar_reader.h"

namespace tarread {

namespace {

z_stream *stream(void *z) { return static_cast<z_stream *>(z); }

}  // namespace

GzipSource::GzipSource(Source &compressed) : in_(compressed), z_(new z_stream()) {
    z_stream *z = stream(z_);
    memset(z, 0, sizeof *z);
    // 16: the gzip wrapper only, its check value and length compared.
    ok_ = inflateInit2(z, 16 + MAX_WBITS) == Z_OK;
    if (!ok_) error_ = "the decompressor cannot be set up";
}

GzipSource::~GzipSource() {
    if (ok_) inflateEnd(stream(z_));
    delete stream(z_);
}

// More compressed input; false at its end or on an error (error_ then set).
bool GzipSource::fill() {
    if (inputEnded_) return false;
    const int64_t got = in_.read(buf_, sizeof buf_);
    if (got < 0) {
        error_ = in_.error();
        return false;
    }
    if (got == 0) {
        inputEnded_ = true;
        return false;
    }
    stream(z_)->next_in = buf_;
    stream(z_)->avail_in = static_cast<uInt>(got);
    return true;
}

int64_t GzipSource::read(unsigned char *dst, uint64_t n) {
    if (!ok_ || !error_.empty()) return -1;
    z_stream *z = stream(z_);
    unsigned char scratch[16 * 1024];
    uint64_t done = 0;
    while (done < n && !done_) {
        if (z->avail_in == 0 && !fill()) {
            if (!error_.empty()) return -1;
            // gzip takes nothing at all as no data; a stream that was begun must be whole.
            if (z->total_in == 0 && given_ == 0) {
                done_ = true;
                break;
            }
            error_ = "the gzip data is cut short";
            return -1;
        }
        unsigned char *out = dst ? dst + done : scratch;
        const uint64_t want = dst ? n - done : std::min<uint64_t>(n - done, sizeof scratch);
        z->next_out = out;
        z->avail_out = static_cast<uInt>(std::min<uint64_t>(want, 1u << 30));
        const uInt before = z->avail_out;
        const int r = inflate(z, Z_NO_FLUSH);
        const uint64_t made = before - z->avail_out;
        for (uint64_t i = 0; i < made && given_ + i < 2; ++i) head_[given_ + i] = out[i];
        if (given_ < 2 && given_ + made >= 2) twice_ = head_[0] == 0x1f && head_[1] == 0x8b;
        given_ += made;
        done += made;
        if (r == Z_STREAM_END) {
            // Another stream may follow; zeros after the last one are ignored, as gzip does,
            // and anything else fails, as it does in gzip.
            if (z->avail_in == 0 && !fill()) {
                if (!error_.empty()) return -1;
                done_ = true;
                break;
            }
            if (z->next_in[0] == 0x1f) {
                if (inflateReset(z) != Z_OK) {
                    error_ = "the decompressor cannot be set up";
                    return -1;
                }
                continue;
            }
            for (;;) {
                for (uInt i = 0; i < z->avail_in; ++i) {
                    if (z->next_in[i] != 0) {
                        error_ = "something other than gzip data follows the gzip data";
                        return -1;
                    }
                }
                z->avail_in = 0;
                if (!fill()) break;
            }
            if (!error_.empty()) return -1;
            done_ = true;
            break;
        }
        if (r == Z_BUF_ERROR && z->avail_in == 0) continue;  // more input is needed
        if (r != Z_OK) {
            error_ = std::string("the gzip data is damaged") +
                     (z->msg ? std::string(" (") + z->msg + ")" : "");
            return -1;
        }
    }
    return static_cast<int64_t>(done);
}

}  // namespace tarread
