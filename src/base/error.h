// Failures that travel back to the caller: every error of the library is a
// cbtrain::Error holding the exact text the program prints and its exit status.
#ifndef CBTRAIN_BASE_ERROR_H
#define CBTRAIN_BASE_ERROR_H

#include "cbtrain/common.h"

// Formats the message (printf style, whole lines) and throws cbtrain::Error.
[[noreturn]] void cb_fail(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif
