/*
 * Turns the words of a command line into checked values, or into a usage error that ends in
 * cb_fail. A program calls next_option until it returns -1 and passes each argument's text to
 * integer_value, number_value or word_value. These return only an accepted value and otherwise go
 * through invalid_value to usage_error, so callers need no error branch. The position in argv is
 * kept in getopt's global variables, so two command lines cannot be parsed at the same time.
 */
#include "driver/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "cbtrain/cbtrain.h"

namespace {

// A bound in a message: integral values without a point.
std::string bound_text(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

std::string integer_range(long long low, long long high) {
    // Either type's limit reads as no upper bound, in the wording only: integer_value still
    // compares against it.
    if (high == INT_MAX || high == LLONG_MAX)
        return "an integer of " + std::to_string(low) + " or more";
    return "an integer from " + std::to_string(low) + " to " + std::to_string(high);
}

std::string number_range(const NumberRange& r) {
    // The upper bound is inclusive whenever there is one: low 0, open, with high 1 gives "a number
    // above 0 and at most 1".
    const bool bounded = r.high != HUGE_VAL;
    if (r.low_open)
        return "a number above " + bound_text(r.low) +
               (bounded ? " and at most " + bound_text(r.high) : "");
    if (bounded)
        return "a number from " + bound_text(r.low) + " to " + bound_text(r.high);
    return "a number of " + bound_text(r.low) + " or more";
}

// The text of a value starts with neither a blank nor anything the converters
// would skip, so that " 5" and "5" are not both accepted.
bool starts_clean(const char* text) {
    // Empty text must fail here: the converters would consume nothing, return 0 and leave end at
    // the terminator, which looks like a full read. The cast keeps a negative char out of isspace,
    // where it is undefined.
    return *text != '\0' && !std::isspace(static_cast<unsigned char>(*text));
}

// Whether name (without its "--") abbreviates more than one long option and
// names none exactly.
bool ambiguous(const std::string& name, const option* longs) {
    int matches = 0;
    for (const option* o = longs; o->name != nullptr; o++) {
        // An exact name wins whatever was counted before it: with "rank" and "rank-max" in the
        // list, "rank" is not ambiguous but "ra" is.
        if (name == o->name)
            return false;
        if (std::strncmp(o->name, name.c_str(), name.size()) == 0)
            matches++;
    }
    return matches > 1;
}

// Whether the short option letter takes a value in shorts.
bool takes_value(const char* shorts, int letter) {
    // Leading '+', '-' and ':' set getopt's mode and are not option letters.
    while (*shorts == '+' || *shorts == '-' || *shorts == ':')
        shorts++;
    // strchr would find the terminator for 0, and p[1] would then read past the string; a value
    // above 255 would be cut down to some unrelated letter.
    const char* p = letter > 0 && letter < 256 ? std::strchr(shorts, letter) : nullptr;
    return p != nullptr && p[1] == ':';
}

}  // namespace

std::string version_text(const char* program) {
    return std::string(program) + " (cbtrain) " + std::to_string(cbtrain::kVersionMajor) + "." +
           std::to_string(cbtrain::kVersionMinor) + "\n";
}

void usage_error(const std::string& program, const std::string& message) {
    // The texts go in as arguments, so a '%' typed by the user is not read as a format.
    cb_fail(1, "%s: %s\nTry '%s --help' for more information.\n", program.c_str(), message.c_str(),
            program.c_str());
}

void invalid_value(const std::string& program, const std::string& option, const char* text,
                   const std::string& expected) {
    usage_error(program, "invalid value '" + std::string(text) + "' for " + option + " (" +
                             expected + " expected)");
}

int next_option(const std::string& program, int argc, char** argv, const char* shorts,
                const option* longs) {
    opterr = 0;
    // Kept to tell afterwards whether getopt moved past a word or is still inside a group of
    // letters.
    const int before = optind;
    const int c = getopt_long(argc, argv, shorts, longs, nullptr);
    if (c != '?' && c != ':')
        return c;
    // A word getopt has finished with stands before optind; within a group of
    // letters (optind unmoved) the fault is a letter's.
    const std::string word = optind > before ? argv[optind - 1] : "-";
    if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
        const std::size_t eq = word.find('=');
        const std::string name = word.substr(0, eq);
        // getopt_long leaves optopt 0 for an unknown or ambiguous long name and sets it to the
        // option's val for a fault with its argument. Long options therefore need a val other than
        // 0.
        if (optopt == 0)
            usage_error(program, ambiguous(name.substr(2), longs)
                                     ? "option '" + name + "' is ambiguous"
                                     : "unknown option '" + name + "'");
        // The '=' tells the two faults apart: "--help=x" gave a value to an option without one,
        // while "--alpha" as the last word lacks its value.
        usage_error(program,
                    "option '" + name + "' " +
                        (eq != std::string::npos ? "takes no argument" : "needs an argument"));
    }
    const std::string letter = std::string("-") + static_cast<char>(optopt);
    if (takes_value(shorts, optopt))
        usage_error(program, "option '" + letter + "' needs an argument");
    usage_error(program, "unknown option '" + letter + "'");
}

long long integer_value(const std::string& program, const std::string& option, const char* text,
                        long long low, long long high) {
    if (starts_clean(text)) {
        // strtoll sets errno on overflow but never clears it. Without the test, an overflowing
        // number would come back as LLONG_MAX and pass when high is LLONG_MAX.
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(text, &end, 10);
        if (errno == 0 && *end == '\0' && v >= low && v <= high)
            return v;
    }
    invalid_value(program, option, text, integer_range(low, high));
}

float number_value(const std::string& program, const std::string& option, const char* text,
                   const NumberRange& range) {
    if (starts_clean(text)) {
        char* end = nullptr;
        // Rounded to float as the program rounds its settings (through double).
        const float v = static_cast<float>(std::strtod(text, &end));
        // The range is tested on the rounded value: "1e-60" becomes 0 and fails "above 0",
        // "1.00000001" becomes 1 and passes "at most 1", and "1e39" becomes infinity and is
        // refused.
        const double d = v;
        if (*end == '\0' && std::isfinite(v) && (range.low_open ? d > range.low : d >= range.low) &&
            d <= range.high)
            return v;
    }
    invalid_value(program, option, text, number_range(range));
}

int word_value(const std::string& program, const std::string& option, const char* text,
               const char* const* words) {
    // Declared outside the loop because, without a match, it ends as the length of the list and
    // places the " or " before the last word.
    int n = 0;
    for (; words[n] != nullptr; n++)
        if (std::strcmp(words[n], text) == 0)
            return n;
    std::string list;
    for (int i = 0; i < n; i++)
        list += (i == 0 ? "" : i == n - 1 ? " or " : ", ") + std::string(words[i]);
    invalid_value(program, option, text, list);
}

std::string shown_value(float value) {
    char text[64];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminator, so the string ends at r.ptr.
    return std::string(text, r.ptr);
}

std::string option_line(const std::string& spelling, const std::string& description) {
    constexpr std::size_t kColumn = 30;
    // An empty spelling continues the description above.
    std::string line = spelling.empty() ? "" : "  " + spelling;
    // A spelling of up to 26 characters leaves the two blanks before column 30; from 27 on, the
    // description moves to a line of its own.
    if (line.size() + 2 > kColumn)
        line += "\n";
    // Length of the last line so far. Without a newline, rfind gives npos and adding 1 wraps to 0,
    // so the whole length counts.
    const std::size_t at = line.size() - (line.rfind('\n') + 1);
    return line + std::string(kColumn - std::min(at, kColumn), ' ') + description + "\n";
}

void write_standard_output(const std::string& program, const std::string& text) {
    // The flush is part of the test: fwrite may only fill the buffer, and a full disk shows up
    // when it is emptied.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        cb_fail(255, "%s: write standard output failed!\n", program.c_str());
}
