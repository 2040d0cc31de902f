#include "store/vec_num.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "base/numeric.h"
#include "base/threads.h"

void read_failed(const VectorStream& vs) {
    cb_fail(255, "open %s failed!\n", vs.name);
}

namespace {
int count_parallel(VectorStream& vs, Workers& team);
}

int VectorNum(VectorStream& vs, Workers* team) {
    if (!kFastPaths)
        return VectorNum_plain(vs);
    if (team != nullptr && team->size() > 1) {
        const int n = count_parallel(vs, *team);
        if (n != -2)
            return n;
    }
    return VectorNum_fast(vs);
}

namespace {

// The counting pass around a scanner of one chunk: scan(chunk, size, count,
// filled) adds the record lines the chunk completes. The position is restored.
template <typename Scan>
int count_records(VectorStream& vs, Scan scan) {
    long pos = std::ftell(vs.fp);
    if (pos < 0)
        read_failed(vs);
    char buf[8192];
    long long count = 0;
    bool filled = false;  // the current line holds a non-blank character
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, vs.fp)) > 0)
        scan(buf, got, count, filled);
    if (std::ferror(vs.fp))
        read_failed(vs);
    count += filled;
    if (std::fseek(vs.fp, pos, SEEK_SET) != 0)
        read_failed(vs);
    // More records than an int counts cannot be allocated anyway: a negative
    // count makes the allocation fail with its usual message.
    return count > INT_MAX ? -1 : static_cast<int>(count);
}

}  // namespace

int VectorNum_plain(VectorStream& vs) {
    return count_records(vs, [](const char* buf, std::size_t got, long long& count, bool& filled) {
        for (std::size_t i = 0; i < got; i++) {
            char c = buf[i];
            if (c == '\n') {
                count += filled;
                filled = false;
            } else if (!filled && !is_blank_char(c)) {
                filled = true;
            }
        }
    });
}

namespace {

void scan_fast(const char* buf, std::size_t got, long long& count, bool& filled) {
    const char* p = buf;
    const char* end = buf + got;
    while (p < end) {
        if (!filled) {
            while (p < end && is_blank_char(*p))
                p++;
            if (p == end)
                break;
            if (*p == '\n') {
                p++;
                continue;
            }
            filled = true;
        }
        // The rest of a filled line matters only for where it ends.
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
        if (nl == nullptr)
            break;
        count++;
        filled = false;
        p = nl + 1;
    }
}

// The least of a file worth counting in pieces, and the block a piece reads at a time.
constexpr long long kParallelBytes = 8LL << 20;
constexpr std::size_t kBlock = 1 << 20;

// One piece of the file [begin, end) as scan_fast sees it from a line start,
// and what joining it to the pieces before needs: whether it holds a line end,
// and whether everything before its first line end is blank.
struct CountPiece {
    long long begin = 0, end = 0;
    long long count = 0;
    bool filled = false;
    bool has_end = false;
    bool blank_head = true;
    bool failed = false;
};

bool all_blank(const char* p, const char* e) {
    for (; p < e; p++)
        if (!is_blank_char(*p))
            return false;
    return true;
}

// The count of a regular file read by every thread of the team at its own
// offsets (pread: the stream's position is left alone); -2 where it does not
// apply (not a regular file, too small, no memory for the blocks).
int count_parallel(VectorStream& vs, Workers& team) {
    const int fd = fileno(vs.fp);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -2;
    const long pos = std::ftell(vs.fp);
    if (pos < 0)
        read_failed(vs);
    const long long size = static_cast<long long>(st.st_size);
    if (size - pos < share_floor(kParallelBytes))
        return -2;
    const int parts = team.size();
    std::vector<CountPiece> piece;
    char* blocks = static_cast<char*>(std::malloc(kBlock * static_cast<std::size_t>(parts)));
    if (blocks == nullptr)
        return -2;
    piece.resize(static_cast<std::size_t>(parts));
    for (int p = 0; p < parts; p++) {
        piece[p].begin = Workers::chunk_begin(size - pos, parts, p) + pos;
        piece[p].end = Workers::chunk_begin(size - pos, parts, p + 1) + pos;
    }
    team.run(parts, [&](int p) {
        CountPiece& q = piece[p];
        char* buf = blocks + kBlock * static_cast<std::size_t>(p);
        for (long long at = q.begin; at < q.end;) {
            const std::size_t want = static_cast<std::size_t>(
                q.end - at < static_cast<long long>(kBlock) ? q.end - at : kBlock);
            const ssize_t got = pread(fd, buf, want, at);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                // Shorter than it was, or unreadable: left to the serial pass.
                q.failed = true;
                return;
            }
            if (!q.has_end) {
                const char* nl = static_cast<const char*>(std::memchr(buf, '\n', got));
                q.has_end = nl != nullptr;
                q.blank_head = q.blank_head && all_blank(buf, nl != nullptr ? nl : buf + got);
            }
            scan_fast(buf, static_cast<std::size_t>(got), q.count, q.filled);
            at += got;
        }
    });
    std::free(blocks);
    long long count = 0;
    bool filled = false;  // the line running into the next piece holds a non-blank
    for (const CountPiece& q : piece) {
        if (q.failed)
            return -2;
        // The piece was scanned as if it started a line: its first line was
        // counted only if its own part of it is not blank.
        if (q.has_end) {
            count += q.count + (filled && q.blank_head);
            filled = q.filled;
        } else {
            filled = filled || q.filled;
        }
    }
    count += filled;
    return count > INT_MAX ? -1 : static_cast<int>(count);
}

}  // namespace

int VectorNum_fast(VectorStream& vs) {
    return count_records(vs, scan_fast);
}
