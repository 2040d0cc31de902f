/*
 * Turns an input's name into a descriptor that can be rewound, a stream over it, or a string. The
 * caller owns the descriptor open_rereadable returns; open_vector_input passes it on to its
 * stream, whose closing then closes it.
 */
#include "store/reread.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/error.h"

const char* input_name(const char* name) {
    return std::strcmp(name, "-") == 0 ? "standard input" : name;
}

int open_rereadable(const char* name) {
    const bool standard = std::strcmp(name, "-") == 0;
    // The duplicate shares its offset with descriptor 0, so copying starts where standard input
    // stands, and closing fd leaves 0 open. Even a regular file on 0 is copied: its start may
    // already have been consumed.
    const int fd = standard ? dup(0) : open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        cb_fail(255, "open %s failed!\n", input_name(name));
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !standard)
        return fd;
    const int copy = memfd_create("cbtrain-input", MFD_CLOEXEC);
    bool ok = copy >= 0 && !S_ISDIR(st.st_mode);
    std::vector<char> piece(1 << 16);
    while (ok) {
        const ssize_t got = read(fd, piece.data(), piece.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        // A write may take fewer bytes than asked, so the rest goes round again; zero counts as
        // failure, or the loop could spin.
        for (ssize_t put = 0; ok && put < got;) {
            const ssize_t n = write(copy, piece.data() + put, static_cast<std::size_t>(got - put));
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            put += n > 0 ? n : 0;
        }
    }
    close(fd);
    if (!ok || lseek(copy, 0, SEEK_SET) != 0) {
        if (copy >= 0)
            close(copy);
        cb_fail(255, "open %s failed!\n", input_name(name));
    }
    return copy;
}

VectorStream open_vector_input(const char* name) {
    const int fd = open_rereadable(name);
    VectorStream vs;
    vs.name = input_name(name);
    vs.fp = fdopen(fd, "rb");
    if (vs.fp == nullptr) {
        // fdopen takes over the descriptor only when it succeeds.
        close(fd);
        cb_fail(255, "open %s failed!\n", vs.name);
    }
    return vs;
}

std::string read_whole_file(const char* name) {
    std::FILE* fp = std::fopen(name, "rb");
    if (fp == nullptr)
        cb_fail(255, "open %s failed!\n", name);
    std::string text;
    char chunk[65536];
    std::size_t got;
    // append can run out of memory, and nothing else would close fp.
    try {
        while ((got = std::fread(chunk, 1, sizeof chunk, fp)) > 0)
            text.append(chunk, got);
    } catch (...) {
        std::fclose(fp);
        throw;
    }
    // fread returns 0 both at the end and on an error; ferror tells them apart and must come
    // before fclose.
    const bool failed = std::ferror(fp) != 0;
    std::fclose(fp);
    if (failed)
        cb_fail(255, "open %s failed!\n", name);
    return text;
}
