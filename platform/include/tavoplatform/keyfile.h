#pragma once

// Key-value files (one key=value a line; a value in double quotes loses them; blank
// lines and lines starting with '#' are skipped; the last of a repeated key wins)
// and sectioned files (the same lines under "[section]" headers).
// Readers answer > 0 when found, 0 when the key (or the file) is missing, negative
// when the file cannot be read. Writers answer 0, or negative on failure, and
// replace the file atomically (temporary file and rename), keeping other lines.

#include <tavoplatform/error.h>
#include <tavoplatform/hash.h>

// The system information file written by the TLIBCINFO* operations.
#define TAVO_INFO_FILE "/etc/tavoinfo.conf"

extern "C" {

// Reads key of file into buf (size bytes, NUL-terminated, cut when longer); 1 found, 0 missing, <0
// failure.
TAVOPLATFORM_API int TLIBCFileGetKeyValue(const char *file, const char *key, char *buf, int size);
// Sets key to value in file (created when missing); format lays out the line with two %s,
// key then value (null: "%s=\"%s\"\n"); 0, or -1 on failure.
TAVOPLATFORM_API int TLIBCFileSetKeyValue(const char *file, const char *key, const char *value,
                                          const char *format);
// Removes every line of key from file; 0 (also when it was missing), or -1 on failure.
TAVOPLATFORM_API int TLIBCFileRemoveKey(const char *file, const char *key);
// Sets key="value" in /etc/tavoinfo.conf; 0, or -1 on failure.
TAVOPLATFORM_API int TLIBCINFOSetKeyValue(const char *key, const char *value);
// Removes key from /etc/tavoinfo.conf; 0, or -1 on failure.
TAVOPLATFORM_API int TLIBCINFORemoveKey(const char *key);
// Reads the keys named in keys from file into *pHash, splitting each line at the first
// occurrence of sep (null: "="); the number of keys found, 0 when none (or the file is
// missing), <0 failure (also when the file is not a regular file: a fifo is not waited on).
TAVOPLATFORM_API int TLIBCFileGetKeys(const char *file, PTLIBSZLIST keys, PTLIBSZHASH *pHash,
                                      const char *sep);
// Reads every key of one section into *pHash; the number of keys, 0 when the section
// (or the file) is missing, <0 failure.
TAVOPLATFORM_API int TLIBCFileGetSection(const char *file, const char *section, PTLIBSZHASH *pHash);
// Empties *pList and fills it with the file's section names in file order; the count, 0 for a
// missing file, <0 failure.
TAVOPLATFORM_API int TLIBCFileEnumSection(const char *file, PTLIBSZLIST *pList);
// Reads key of section into buf (size bytes); 1 found, 0 missing, <0 failure.
TAVOPLATFORM_API int TLIBCFileGetSectionValue(const char *file, const char *section,
                                              const char *key, char *buf, int size);
// Replaces every occurrence of from with to in file (atomically); the number of
// replacements, or -1 on failure (a missing file is a failure).
TAVOPLATFORM_API int TLIBCFileReplaceSubStr(const char *file, const char *from, const char *to);
}
