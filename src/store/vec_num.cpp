#include "store/vec_num.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/numeric.h"

void read_failed(const VectorStream& vs) {
    cb_fail(255, "open %s failed!\n", vs.name);
}

int VectorNum(VectorStream& vs) {
    return kFastPaths ? VectorNum_fast(vs) : VectorNum_plain(vs);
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

int VectorNum_fast(VectorStream& vs) {
    return count_records(vs, [](const char* buf, std::size_t got, long long& count, bool& filled) {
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
    });
}
