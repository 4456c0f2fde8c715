/*
 * Implements growable containers of C strings: a list, and a key/value hash that is really a pair
 * of parallel arrays in insertion order, searched linearly. A splitter fills such a list, and an
 * append function grows a plain text buffer. List pushes and hash sets store copies of their own,
 * while a hash can also adopt one memory block that its keys and values point into. Searches share
 * the cursor nNext, so even a lookup changes the hash, and threads sharing one need a lock.
 */
#include "tavoplatform/hash.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

using namespace tavoplat;

static const char kSrc[] = "hash";

// On failure *arr still points to the old, intact array, because realloc leaves it alone. The new
// slots are set to null since realloc does not clear them.
static bool growArray(char ***arr, int oldCap, int newCap) {
    char **p = static_cast<char **>(realloc(*arr, sizeof(char *) * static_cast<size_t>(newCap)));
    if (!p) return false;
    for (int i = oldCap; i < newCap; ++i) p[i] = nullptr;
    *arr = p;
    return true;
}

// Capacities below 8 jump to 16, later ones double: 1, 16, 32.
static int nextCap(int cap) { return cap < 8 ? 16 : cap * 2; }

extern "C" {

// A fresh zeroed array; callers ask for hundreds of slots and use a few.
static char **newArray(int n) {
    return static_cast<char **>(calloc(static_cast<size_t>(n), sizeof(char *)));
}

PTLIBSZLIST TLIBCSzListAlloc(int size) {
    // calloc may answer null for zero elements, which would look like a lack of memory below.
    if (size < 1) size = 1;
    PTLIBSZLIST l = static_cast<PTLIBSZLIST>(calloc(1, sizeof(TLIBSZLIST)));
    if (l) l->ppszItem = newArray(size);
    if (!l || !l->ppszItem) {
        free(l);
        setErr(kErrNoMemory, kSrc, __LINE__);
        return nullptr;
    }
    l->nAlloc = size;
    return l;
}

// Frees the strings but keeps the array and nAlloc, so the list can be filled again without
// allocating.
void TLIBCSzListRemoveAll(PTLIBSZLIST list) {
    if (!list) return;
    for (int i = 0; i < list->nItem; ++i) {
        free(list->ppszItem[i]);
        list->ppszItem[i] = nullptr;
    }
    list->nItem = 0;
}

void TLIBCSzListFree(PTLIBSZLIST list) {
    if (!list) return;
    TLIBCSzListRemoveAll(list);
    free(list->ppszItem);
    free(list);
}

const char *TLIBCSzListGet(PTLIBSZLIST list, int index) {
    if (!list || index < 0 || index >= list->nItem) return nullptr;
    return list->ppszItem[index];
}

// Stores a copy, so the caller keeps its own text. Answers the index of the new item, or -1 with
// the items unchanged.
int TLIBCSzListPush(PTLIBSZLIST *pList, const char *text) {
    if (!pList || !*pList || !text) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    PTLIBSZLIST l = *pList;
    if (l->nItem >= l->nAlloc) {
        int cap = nextCap(l->nAlloc);
        if (!growArray(&l->ppszItem, l->nAlloc, cap)) {
            setErr(kErrNoMemory, kSrc, __LINE__);
            return -1;
        }
        l->nAlloc = cap;
    }
    char *copy = strdup(text);
    if (!copy) {
        setErr(kErrNoMemory, kSrc, __LINE__);
        return -1;
    }
    l->ppszItem[l->nItem] = copy;
    return l->nItem++;
}

PTLIBSZHASH TLIBCSzHashAlloc(int size) {
    if (size < 1) size = 1;
    PTLIBSZHASH h = static_cast<PTLIBSZHASH>(calloc(1, sizeof(TLIBSZHASH)));
    if (h) {
        h->ppszKey = newArray(size);
        h->ppszValue = newArray(size);
    }
    if (!h || !h->ppszKey || !h->ppszValue) {
        if (h) {
            free(h->ppszKey);
            free(h->ppszValue);
        }
        free(h);
        setErr(kErrNoMemory, kSrc, __LINE__);
        return nullptr;
    }
    h->nAlloc = size;
    return h;
}

// Frees a key or value unless it lies in the hash's block.
static void freeText(PTLIBSZHASH hash, char *text) {
    // Compared as integers, because ordering pointers into unrelated allocations has no defined
    // result in C++.
    const uintptr_t p = reinterpret_cast<uintptr_t>(text);
    const uintptr_t b = reinterpret_cast<uintptr_t>(hash->pBlock);
    if (hash->pBlock && p >= b && p < b + hash->nBlock) return;
    free(text);
}

// The adopted block stays with the hash even when no entry uses it any more; it goes with
// hashTakeBlock or TLIBCSzHashFree.
void TLIBCHashRemoveAll(PTLIBSZHASH hash) {
    if (!hash) return;
    for (int i = 0; i < hash->nItem; ++i) {
        freeText(hash, hash->ppszKey[i]);
        freeText(hash, hash->ppszValue[i]);
        hash->ppszKey[i] = hash->ppszValue[i] = nullptr;
    }
    hash->nItem = 0;
    hash->nNext = 0;
}

void TLIBCSzHashFree(PTLIBSZHASH hash) {
    if (!hash) return;
    TLIBCHashRemoveAll(hash);
    // Only after the entries are gone: freeText needs the block's range to know which texts it
    // must not free.
    free(hash->pBlock);
    free(hash->ppszKey);
    free(hash->ppszValue);
    free(hash);
}

// Grows the key and value arrays when they are full.
static bool roomForOneMore(PTLIBSZHASH h) {
    if (h->nItem < h->nAlloc) return true;
    int cap = nextCap(h->nAlloc);
    // nAlloc changes only once both arrays have grown. If the second fails, the first is merely
    // longer than nAlloc says, and a later call grows both again.
    if (!growArray(&h->ppszKey, h->nAlloc, cap) || !growArray(&h->ppszValue, h->nAlloc, cap))
        return false;
    h->nAlloc = cap;
    return true;
}

static int findKey(PTLIBSZHASH hash, const char *key) {
    // The first byte rules out most keys without a call: INFO loads look up
    // some forty keys in a hash of as many, in the order a key file filled it
    // (the order they were asked), so the search starts after the key found
    // last and each is found at the first look.
    const int n = hash->nItem;
    // After removals the cursor may lie at or past the end; the search then starts at 0. Otherwise
    // it wraps: with nNext 5 of 8 entries it looks at 5 to 7, then 0 to 4.
    const int start = hash->nNext < n ? hash->nNext : 0;
    for (int i = start; i < n; ++i)
        if (hash->ppszKey[i][0] == key[0] && !strcmp(hash->ppszKey[i], key)) {
            hash->nNext = i + 1;
            return i;
        }
    for (int i = 0; i < start; ++i)
        if (hash->ppszKey[i][0] == key[0] && !strcmp(hash->ppszKey[i], key)) {
            hash->nNext = i + 1;
            return i;
        }
    return -1;
}

}  // extern "C"

bool tavoplat::hashAdoptBlock(PTLIBSZHASH hash, char *block, size_t size) {
    // freeText can check one range only, so a second block is refused and remains the caller's.
    if (hash->pBlock) return false;
    hash->pBlock = block;
    hash->nBlock = size;
    return true;
}

// Passes the block to the caller. From here freeText no longer recognises texts inside it, so
// entries pointing there must be removed first, or the block adopted again before they are freed.
char *tavoplat::hashTakeBlock(PTLIBSZHASH hash, size_t &size) {
    char *block = hash->pBlock;
    size = hash->nBlock;
    hash->pBlock = nullptr;
    hash->nBlock = 0;
    return block;
}

// Stores the pointers without copying them. Each must lie in the adopted block or come from
// malloc, as freeText will treat it as one or the other. The key is not looked up, so one already
// present gets a second entry. On failure nothing is stored.
bool tavoplat::hashAppendInBlock(PTLIBSZHASH *pHash, char *key, char *value) {
    PTLIBSZHASH h = *pHash;
    if (!roomForOneMore(h)) {
        setErr(kErrNoMemory, kSrc, __LINE__);
        return false;
    }
    h->ppszKey[h->nItem] = key;
    h->ppszValue[h->nItem] = value;
    ++h->nItem;
    return true;
}

extern "C" {

const char *TLIBCSzHashGetValue(PTLIBSZHASH hash, const char *key) {
    if (!hash || !key) return nullptr;
    int i = findKey(hash, key);
    return i < 0 ? nullptr : hash->ppszValue[i];
}

int TLIBCSzHashSetValue(PTLIBSZHASH *pHash, const char *key, const char *value) {
    if (!pHash || !*pHash || !key || !value) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    PTLIBSZHASH h = *pHash;
    // Copied before the old value is freed, so value may be the very pointer TLIBCSzHashGetValue
    // returned, and a failed copy leaves the entry as it was.
    char *v = strdup(value);
    if (!v) {
        setErr(kErrNoMemory, kSrc, __LINE__);
        return -1;
    }
    int i = findKey(h, key);
    if (i >= 0) {
        freeText(h, h->ppszValue[i]);
        h->ppszValue[i] = v;
        return 0;
    }
    if (!roomForOneMore(h)) {
        free(v);
        setErr(kErrNoMemory, kSrc, __LINE__);
        return -1;
    }
    char *k = strdup(key);
    if (!k) {
        free(v);
        setErr(kErrNoMemory, kSrc, __LINE__);
        return -1;
    }
    h->ppszKey[h->nItem] = k;
    h->ppszValue[h->nItem] = v;
    ++h->nItem;
    return 0;
}

// Answers 1 when the key was removed, 0 when it was absent and -1 for a null argument, the last
// without setting an error.
int TLIBCSzHashRemoveKey(PTLIBSZHASH hash, const char *key) {
    if (!hash || !key) return -1;
    int i = findKey(hash, key);
    if (i < 0) return 0;
    freeText(hash, hash->ppszKey[i]);
    freeText(hash, hash->ppszValue[i]);
    // Shift down so the remaining keys keep their insertion order.
    for (int j = i + 1; j < hash->nItem; ++j) {
        hash->ppszKey[j - 1] = hash->ppszKey[j];
        hash->ppszValue[j - 1] = hash->ppszValue[j];
    }
    // nNext is not moved back with the entries, so the next search may start one past the follower
    // of the removed key; the wrap in findKey still finds it.
    --hash->nItem;
    hash->ppszKey[hash->nItem] = hash->ppszValue[hash->nItem] = nullptr;
    return 1;
}

// Replaces the list's contents with copies of the keys in insertion order. If a push fails, the
// list keeps the keys copied so far.
int TLIBCSzHashEnumKey(PTLIBSZHASH hash, PTLIBSZLIST *pList) {
    if (!hash || !pList || !*pList) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    TLIBCSzListRemoveAll(*pList);
    for (int i = 0; i < hash->nItem; ++i)
        if (TLIBCSzListPush(pList, hash->ppszKey[i]) < 0) return -1;
    return hash->nItem;
}

// Runs of separators count as one and no empty piece is stored: "a,,b," split at "," gives "a" and
// "b", and the answer is 2. The list is emptied before text is read, so text must not point into
// it.
int TLIBCStrTok(const char *text, const char *seps, PTLIBSZLIST *pList) {
    if (!text || !seps || !pList || !*pList) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    TLIBCSzListRemoveAll(*pList);
    const char *p = text;
    while (*p) {
        size_t skip = strspn(p, seps);
        p += skip;
        if (!*p) break;
        size_t len = strcspn(p, seps);
        char *piece = strndup(p, len);
        if (!piece) {
            setErr(kErrNoMemory, kSrc, __LINE__);
            return -1;
        }
        int r = TLIBCSzListPush(pList, piece);
        free(piece);
        if (r < 0) return -1;
        p += len;
    }
    return (*pList)->nItem;
}

// *pBuf must be null or come from malloc, since it may be reallocated; older copies of the pointer
// are then invalid. For the same reason text must not point into the buffer.
int TLIBCStrCat(char **pBuf, int *pSize, const char *text) {
    if (!pBuf || !pSize || !text || *pSize < 0) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    size_t cur = *pBuf ? strnlen(*pBuf, static_cast<size_t>(*pSize)) : 0;
    if (*pBuf && cur >= static_cast<size_t>(*pSize)) {
        // Not NUL-terminated within its size: not a buffer of ours.
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    size_t add = strlen(text);
    size_t need = cur + add + 1;
    if (need > static_cast<size_t>(INT32_MAX)) {
        setErr(kErrNoMemory, kSrc, __LINE__);
        return -1;
    }
    if (!*pBuf || need > static_cast<size_t>(*pSize)) {
        // Doubles until the text fits: size 64 holding 60 characters plus 10 more needs 71, so it
        // becomes 128. A null buffer starts from *pSize, or from 64 when that is 0.
        size_t cap = *pSize > 0 ? static_cast<size_t>(*pSize) : 64;
        while (cap < need) cap *= 2;
        // Doubling can pass what the int in *pSize can hold. The cut still leaves enough room,
        // because need was checked against the same limit.
        if (cap > static_cast<size_t>(INT32_MAX)) cap = static_cast<size_t>(INT32_MAX);
        char *nb = static_cast<char *>(realloc(*pBuf, cap));
        if (!nb) {
            setErr(kErrNoMemory, kSrc, __LINE__);
            return -1;
        }
        if (!*pBuf) nb[0] = '\0';
        *pBuf = nb;
        *pSize = static_cast<int>(cap);
    }
    memcpy(*pBuf + cur, text, add + 1);
    return 0;
}
}
