/*
 * Measures each message while formatting it, so that the sink gets the whole text in one write
 * call.
 */
#include "base/sink.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

void sink_printf(const cbtrain::Sink& sink, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (sink.write == nullptr) {
        std::vfprintf(stderr, format, args);
        va_end(args);
        return;
    }
    va_list again;
    va_copy(again, args);
    char small[256];
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length >= static_cast<int>(sizeof small)) {
        // A length of 256 needs 257 bytes; the terminator is not counted in what write gets.
        std::vector<char> big(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(big.data(), big.size(), format, again);
        sink.write(sink.context, big.data(), static_cast<std::size_t>(length));
    } else if (length > 0) {
        // Empty text or a formatting error (negative length) makes no call.
        sink.write(sink.context, small, static_cast<std::size_t>(length));
    }
    va_end(again);
}
