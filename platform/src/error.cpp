/*
 * Keeps the last error set in each thread; the file name is stored as a bare pointer, so it must
 * stay valid while it can be read.
 */
#include "tavoplatform/error.h"

namespace {
thread_local int g_code = 0;
thread_local const char *g_file = "";
thread_local int g_line = 0;
}  // namespace

extern "C" {

int TLIBCErrGet(void) { return g_code; }
const char *TLIBCErrorGetFile(void) { return g_file ? g_file : ""; }
int TLIBCErrorGetLine(void) { return g_line; }

void TLIBCErrSetEx(int code, const char *file, int line) {
    g_code = code;
    g_file = file ? file : "";
    g_line = line;
}
}
