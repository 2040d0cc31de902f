/*
 * Formats a message of whatever length and throws it with its status as one exception.
 */
#include "base/error.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace cbtrain {
Error::Error(int status, const std::string& message)
    : std::runtime_error(message), status_(status) {}
}  // namespace cbtrain

void cb_fail(int status, const char* format, ...) {
    // Messages carry file names, which may be long: size the text first.
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf consumes args, so a second pass needs this copy.
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
    // At length 512 only 511 characters fit beside the terminator, so equality also takes the
    // second pass.
    if (length >= static_cast<int>(sizeof small)) {
        std::vector<char> big(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(big.data(), big.size(), format, again);
        text.assign(big.data(), static_cast<std::size_t>(length));
    } else if (length > 0) {
        text.assign(small, static_cast<std::size_t>(length));
    }
    va_end(again);
    throw cbtrain::Error(status, text);
}
