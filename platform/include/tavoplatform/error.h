#pragma once

// The platform's last error: a code with the source name and line that set it.
// Kept per thread; 0 means no error.

#define TAVOPLATFORM_API __attribute__((visibility("default")))

extern "C" {

// The code of the last error (logged as "0x%04X").
TAVOPLATFORM_API int TLIBCErrGet(void);
// The source name given when the last error was set ("" when none).
TAVOPLATFORM_API const char *TLIBCErrorGetFile(void);
// The line given when the last error was set.
TAVOPLATFORM_API int TLIBCErrorGetLine(void);
// Sets the last error.
TAVOPLATFORM_API void TLIBCErrSetEx(int code, const char *file, int line);
}
