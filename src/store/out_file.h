// Writing an output file so that a failure never leaves a damaged one behind:
// a temporary file beside the target, renamed over it once everything is written.
#ifndef CBTRAIN_STORE_OUT_FILE_H
#define CBTRAIN_STORE_OUT_FILE_H

#include <cstdio>
#include <string>

struct OutFile {
    std::FILE* fp = nullptr;
    std::string target;  // the path finally written (a link's target, resolved)
    std::string temp;    // empty when writing the target directly
    bool failed = false;
};

// Opens name for writing: a new temporary file in its directory (".name.XXXXXX",
// the name cut to 200 bytes), or the file
// itself when it exists and is not a regular file (a terminal, a pipe, a device).
// False when that cannot be opened.
bool out_open(OutFile& f, const char* name);

// fprintf into the file, remembering any failure.
void out_printf(OutFile& f, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Flushes and closes, then renames the temporary file over the target. On any
// failure, now or in an earlier write, removes the temporary file and returns
// false; the target is then as it was.
bool out_close(OutFile& f);

// out_open and out_close that end the program on failure: "open %s failed!" or
// "write %s failed!" with name, status 255.
void out_open_checked(OutFile& f, const char* name);
void out_close_checked(OutFile& f, const char* name);

#endif
