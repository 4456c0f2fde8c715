#pragma once

// Owners of handles, so that every early return frees them. A new kind of handle is one more
// alias of Owner below; libcurl's owners live beside the transport (server/curl_transfer.h).

#include <dirent.h>
#include <stdio.h>
#include <tavoplatform/hash.h>
#include <unistd.h>

#include <type_traits>

namespace TAVOPackageTool {
namespace Util {

// Owns one handle and releases it with Release exactly once: on destruction or reset(), never
// after release() has handed it over. Move-only; a moved-from owner holds nothing. For signed
// integer handles (descriptors, process ids) every negative value holds nothing, so that a failed
// open is never closed and a failed fork never signalled.
template <typename H, auto Release, H None = H{}>
class Owner {
    static constexpr bool noneHoldsNothing() {
        if constexpr (std::is_signed_v<H>)
            return None < 0;
        else
            return true;
    }
    static_assert(noneHoldsNothing(), "an integer handle needs a negative None");

  public:
    Owner() = default;
    explicit Owner(H h) : h_(h) {}
    ~Owner() { reset(); }
    Owner(Owner &&other) noexcept : h_(other.release()) {}
    Owner &operator=(Owner &&other) noexcept {
        reset(other.release());
        return *this;
    }
    Owner(const Owner &) = delete;
    Owner &operator=(const Owner &) = delete;

    H get() const { return h_; }
    // For a platform call that may replace the handle (one that grows a list or hash).
    H *addr() { return &h_; }
    explicit operator bool() const { return held(h_); }
    // Hands the handle over to the caller; the owner holds nothing afterwards.
    H release() {
        const H h = h_;
        h_ = None;
        return h;
    }
    // Releases the handle now and holds h instead.
    void reset(H h = None) {
        const H old = h_;
        h_ = h;
        if (held(old)) Release(old);
    }

  private:
    static bool held(H h) {
        if constexpr (std::is_signed_v<H>)
            return h >= 0;
        else
            return h != None;
    }

    H h_ = None;
};

// A file descriptor.
using Fd = Owner<int, &close, -1>;
// A FILE* from fopen.
using File = Owner<FILE *, &fclose>;
// A DIR* from opendir or fdopendir.
using Dir = Owner<DIR *, &closedir>;

// A platform list, made with room for size entries.
struct SzList : Owner<PTLIBSZLIST, &TLIBCSzListFree> {
    explicit SzList(int size) : Owner(TLIBCSzListAlloc(size)) {}
};

// A platform hash, made with room for size entries.
struct SzHash : Owner<PTLIBSZHASH, &TLIBCSzHashFree> {
    explicit SzHash(int size) : Owner(TLIBCSzHashAlloc(size)) {}
};

}  // namespace Util
}  // namespace TAVOPackageTool
