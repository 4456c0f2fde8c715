#pragma once

// Growable string lists and string-to-string hashes, and two text helpers.
// Handles are passed by address wherever an operation may have to grow them.

#include <stddef.h>
#include <tavoplatform/error.h>

extern "C" {

// A list of NUL-terminated strings; nItem is the number of items.
typedef struct _tag_TLIBSZLIST {
    int nAlloc;
    int nItem;
    char **ppszItem;
} TLIBSZLIST, *PTLIBSZLIST;

// A hash from key to value text; keys are listed in insertion order; nItem is the number of keys.
// pBlock (nBlock bytes) is text the hash owns whole (a key file read into it): keys and values
// inside it go with the hash, not one by one, and emptying the hash keeps it for the next file.
// nNext is where the next lookup starts.
typedef struct _tag_TLIBSZHASH {
    int nAlloc;
    int nItem;
    char **ppszKey;
    char **ppszValue;
    char *pBlock;
    size_t nBlock;
    int nNext;
} TLIBSZHASH, *PTLIBSZHASH;

// Allocates an empty list with room for size items (it grows as needed); null on failure.
TAVOPLATFORM_API PTLIBSZLIST TLIBCSzListAlloc(int size);
// Frees a list and its items; null is ignored.
TAVOPLATFORM_API void TLIBCSzListFree(PTLIBSZLIST list);
// The item at index (from 0), or null when the index is out of range.
TAVOPLATFORM_API const char *TLIBCSzListGet(PTLIBSZLIST list, int index);
// Appends a copy of text, growing *pList when full; the new item's index, or -1 on failure.
TAVOPLATFORM_API int TLIBCSzListPush(PTLIBSZLIST *pList, const char *text);
// Empties a list without freeing it.
TAVOPLATFORM_API void TLIBCSzListRemoveAll(PTLIBSZLIST list);

// Allocates an empty hash with room for size keys (it grows as needed); null on failure.
TAVOPLATFORM_API PTLIBSZHASH TLIBCSzHashAlloc(int size);
// Frees a hash with its keys and values; null is ignored.
TAVOPLATFORM_API void TLIBCSzHashFree(PTLIBSZHASH hash);
// The value of key, or null when the key is missing.
TAVOPLATFORM_API const char *TLIBCSzHashGetValue(PTLIBSZHASH hash, const char *key);
// Sets key to a copy of value (replacing an old value), growing *pHash when full; 0, or -1 on
// failure.
TAVOPLATFORM_API int TLIBCSzHashSetValue(PTLIBSZHASH *pHash, const char *key, const char *value);
// Removes key; 1 when it was there, 0 when missing, -1 on bad arguments.
TAVOPLATFORM_API int TLIBCSzHashRemoveKey(PTLIBSZHASH hash, const char *key);
// Empties *pList and fills it with the hash's keys in insertion order; the key count, or -1.
TAVOPLATFORM_API int TLIBCSzHashEnumKey(PTLIBSZHASH hash, PTLIBSZLIST *pList);
// Removes every key of a hash.
TAVOPLATFORM_API void TLIBCHashRemoveAll(PTLIBSZHASH hash);

// Empties *pList and fills it with the pieces of text between any of the separator
// characters seps, dropping empty pieces; the piece count, or -1 on failure.
TAVOPLATFORM_API int TLIBCStrTok(const char *text, const char *seps, PTLIBSZLIST *pList);
// Appends text to the malloc'ed NUL-terminated buffer *pBuf of *pSize bytes, growing it
// (a null *pBuf is allocated); 0, or -1 on failure.
TAVOPLATFORM_API int TLIBCStrCat(char **pBuf, int *pSize, const char *text);
}
