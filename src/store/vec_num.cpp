#include "store/vec_num.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
    vs.stretches.clear();
    vs.stretches_at = -1;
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
    char buf[64 << 10];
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

// The least of a file worth counting in stretches, the least stretch, the
// stretches a thread takes on average (the threads take them as they come, so a
// thread slowed by other work holds the others up less), and the block a
// thread reads at a time.
constexpr long long kParallelBytes = 1LL << 20;
constexpr long long kStretchBytes = 256LL << 10;
constexpr long long kStretchesPerThread = 8;
constexpr std::size_t kBlock = 64 << 10;

// The record lines completed in [p, e) (blank lines are not records), and its
// line feeds.
void scan_lines(const char* p, const char* e, long long& records, long long& feeds, bool& filled) {
    while (p < e) {
        if (!filled) {
            while (p < e && is_blank_char(*p))
                p++;
            if (p == e)
                break;
            if (*p == '\n') {
                feeds++;
                p++;
                continue;
            }
            filled = true;
        }
        // The rest of a filled line matters only for where it ends.
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', e - p));
        if (nl == nullptr)
            break;
        records++;
        feeds++;
        filled = false;
        p = nl + 1;
    }
}

// The serial count: scan_lines without the line feeds.
void scan_fast(const char* buf, std::size_t got, long long& count, bool& filled) {
    long long feeds = 0;
    scan_lines(buf, buf + got, count, feeds, filled);
}

// Up to n bytes of fd at offset, fewer only at the file's end; -1 on an error.
long long read_full(int fd, char* buf, std::size_t n, long long offset) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, buf + got, n - got, static_cast<off_t>(offset) + got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long long>(got);
}

// The count of a regular file read by every thread of the team at its own
// offsets (pread: the stream's position is left alone), in stretches cut at
// the first line start after even offsets; the stretches are kept in vs. -2
// where it does not apply (not a regular file, too small, no memory for the
// blocks, a read failing: the serial pass then reports or counts).
int count_parallel(VectorStream& vs, Workers& team) {
    const int fd = fileno(vs.fp);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -2;
    const long pos = std::ftell(vs.fp);
    if (pos < 0)
        read_failed(vs);
    const long long size = static_cast<long long>(st.st_size);
    const long long total = size - pos;
    if (total < share_floor(kParallelBytes))
        return -2;
    const int parts = team.size();
    const long long least = share_floor(kStretchBytes);
    long long n = parts * kStretchesPerThread;
    if (total / n < least)
        n = total / least > 0 ? total / least : 1;
    const std::size_t block = static_cast<std::size_t>(
        share_floor(kBlock) == 1 ? 64 : std::min<long long>(kBlock, total / n + 1));
    char* blocks = static_cast<char*>(std::malloc(block * static_cast<std::size_t>(parts)));
    if (blocks == nullptr)
        return -2;
    struct Part {
        long long begin = -1;  // the first line start in [nominal, next nominal), -1: none
        long long records = 0, feeds = 0;
        bool failed = false;
    };
    std::vector<Part> part(static_cast<std::size_t>(n));
    const auto nominal = [&](long long s) {
        return pos + Workers::chunk_begin(total, static_cast<int>(n), static_cast<int>(s));
    };
    // First the line starts, then the counts between them; each thread takes
    // the next stretch not yet taken.
    std::atomic<long long> next{1};
    part[0].begin = pos;
    team.run(parts, [&](int t) {
        char* buf = blocks + block * static_cast<std::size_t>(t);
        for (long long s; (s = next.fetch_add(1)) < n;) {
            // A line feed at nominal - 1 makes nominal itself a line start.
            const long long end = nominal(s + 1) - 1;
            for (long long at = nominal(s) - 1; at < end && part[s].begin < 0;) {
                const long long got = read_full(
                    fd, buf, static_cast<std::size_t>(std::min<long long>(block, end - at)), at);
                if (got <= 0) {
                    part[s].failed = true;
                    break;
                }
                const char* nl = static_cast<const char*>(std::memchr(buf, '\n', got));
                if (nl != nullptr)
                    part[s].begin = at + (nl - buf) + 1;
                at += got;
            }
        }
    });
    for (const Part& q : part)
        if (q.failed) {
            std::free(blocks);
            return -2;
        }
    // Stretch s runs to the next line start found, or the file's end.
    std::vector<long long> finish(static_cast<std::size_t>(n), size);
    for (long long s = n - 2, upto = part[n - 1].begin >= 0 ? part[n - 1].begin : size; s >= 0;
         s--) {
        finish[s] = upto;
        if (part[s].begin >= 0)
            upto = part[s].begin;
    }
    next = 0;
    team.run(parts, [&](int t) {
        char* buf = blocks + block * static_cast<std::size_t>(t);
        for (long long s; (s = next.fetch_add(1)) < n;) {
            Part& q = part[s];
            if (q.begin < 0)
                continue;
            bool filled = false;
            for (long long at = q.begin; at < finish[s];) {
                const long long got = read_full(
                    fd, buf, static_cast<std::size_t>(std::min<long long>(block, finish[s] - at)),
                    at);
                if (got <= 0) {
                    q.failed = true;
                    break;
                }
                scan_lines(buf, buf + got, q.records, q.feeds, filled);
                at += got;
            }
            q.records += filled;
        }
    });
    std::free(blocks);
    long long count = 0;
    for (const Part& q : part) {
        if (q.failed)
            return -2;
        count += q.records;
    }
    vs.stretches.clear();
    for (const Part& q : part)
        if (q.begin >= 0)
            vs.stretches.push_back(RecordStretch{q.begin, q.records, q.feeds});
    vs.stretches_at = pos;
    vs.stretches_end = size;
    return count > INT_MAX ? -1 : static_cast<int>(count);
}

}  // namespace

int VectorNum_fast(VectorStream& vs) {
    return count_records(vs, scan_fast);
}
