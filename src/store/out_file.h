// Writing an output file so that a failure never leaves a damaged one behind,
// and so that the write never does more than fopen(name, "w") would allow: a
// regular file is replaced by a temporary file renamed over it once everything
// is written; anything else is written directly.
#ifndef CBTRAIN_STORE_OUT_FILE_H
#define CBTRAIN_STORE_OUT_FILE_H

#include <sys/types.h>

#include <cstdio>
#include <string>

struct OutFile {
    std::FILE* fp = nullptr;
    bool failed = false;
    // Replacing a regular file: the directory that holds it (an O_PATH
    // descriptor), its name there and the temporary file's name there. temp is
    // empty when writing directly.
    int dir = -1;
    std::string base;
    std::string temp;
    bool existed = false;      // base named a file when the write began
    bool placeholder = false;  // that file is an empty one created through a dangling link
    dev_t dev = 0;
    ino_t ino = 0;
    int slot = -1;  // where the signal handlers know the temporary file

    OutFile() = default;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    // An output still open is abandoned: its temporary file is removed.
    ~OutFile();
};

// Opens name for writing. False, with nothing created or changed, when fopen
// would refuse it or the replacement cannot be prepared:
// - the name is followed only by the kernel's own path walk (its link
//   protections apply); a link is never replaced, a dangling link's target is
//   created, a loop or an unresolvable name fails;
// - an existing regular file must be writable by the caller (the kernel opens
//   it for writing to decide), and is then replaced by ".name.XXXXXX" (the name
//   cut to fit) from its own directory, with its permission bits and, where the
//   process may set them, its owner and group;
// - a missing file must be a name the file system can hold; it gets 0666 less
//   the umask;
// - /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N are
//   written through that open descriptor, at its offset; a closed or read-only
//   one fails;
// - any other existing file (a terminal, a pipe, a device) is written directly.
// While a temporary file exists, every signal whose default action ends the
// process removes it first (signals the process ignores stay ignored); up to
// 32 outputs may be open at a time, from any threads.
// SIGXFSZ, when at its default, is ignored from here on, so that writes beyond
// a file-size limit fail and are reported.
bool out_open(OutFile& f, const char* name);

// fprintf into the file, remembering any failure. Text of the program's own
// making only: data (which may hold any byte, NUL included) goes through out_write.
void out_printf(OutFile& f, const char* format, ...) __attribute__((format(printf, 2, 3)));

// size bytes into the file as they are, remembering any failure.
void out_write(OutFile& f, const void* data, std::size_t size);

// Flushes what was written and makes it durable, without closing or renaming:
// once it has succeeded for every output of a run, only out_close's renames
// are left to fail. A failure is remembered, as a write's is.
bool out_sync(OutFile& f);

// Flushes and closes, then renames the temporary file over the target. On any
// failure, now or in an earlier write, removes the temporary file and returns
// false; the target is then as it was.
bool out_close(OutFile& f);

// out_open and out_close that end the program on failure: "open %s failed!" or
// "write %s failed!" with name, status 255.
void out_open_checked(OutFile& f, const char* name);
void out_close_checked(OutFile& f, const char* name);

#endif
