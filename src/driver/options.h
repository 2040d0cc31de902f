// The command lines of the companion programs (cbfit, cbeval, cbdata): GNU long
// options through getopt_long, values that must be read whole and in range,
// and the texts they share (usage errors, --version, the help's option lines).
// cbtrain's own command line is not parsed here: it keeps its getopt habits.
#ifndef CBTRAIN_DRIVER_OPTIONS_H
#define CBTRAIN_DRIVER_OPTIONS_H

#include <getopt.h>

#include <string>

// "PROGRAM (cbtrain) 1.0\n", the version from the library's constants.
std::string version_text(const char* program);

// "PROGRAM: MESSAGE\nTry 'PROGRAM --help' for more information.\n", status 1.
// program may be a program and its command ("cbdata csv").
[[noreturn]] void usage_error(const std::string& program, const std::string& message);

// "PROGRAM: invalid value 'TEXT' for OPTION (EXPECTED expected)" as a usage
// error; expected says what would do ("a number above 0").
[[noreturn]] void invalid_value(const std::string& program, const std::string& option,
                                const char* text, const std::string& expected);

// getopt_long over argv with the library's messages instead of getopt's own:
// an unknown option, an ambiguous abbreviation, a missing or unwanted value are
// usage errors naming the option as it was written. Returns getopt_long's
// result (-1 at the end of the options).
int next_option(const std::string& program, int argc, char** argv, const char* shorts,
                const option* longs);

// Values read whole: no blank before or after, nothing left over, in range;
// anything else is invalid_value with the range in words.
//   integers: low .. high ("an integer from 1 to 40", "an integer of 1 or more")
long long integer_value(const std::string& program, const std::string& option, const char* text,
                        long long low, long long high);
//   numbers: decimal or hexadecimal floating text, finite once rounded to float,
//   above low (low_open) or at least low, and at most high; NaN and infinity
//   are never a value ("a number above 0", "a number from 0 to 1").
struct NumberRange {
    double low;
    bool low_open;  // the value must be above low, not equal to it
    double high;    // HUGE_VAL: no upper bound
};
float number_value(const std::string& program, const std::string& option, const char* text,
                   const NumberRange& range);
//   one of a list of words (null-terminated); its index. The message lists them:
//   "window, group or lbg".
int word_value(const std::string& program, const std::string& option, const char* text,
               const char* const* words);

// A value as the help shows a default: the shortest text of the float that
// reads back as the same float ("0.05", "0.4").
std::string shown_value(float value);

// One line of a help's option list: spelling padded to the description's
// column (two blanks, the spelling, at least two blanks), then the description;
// an empty spelling continues the description of the line above.
std::string option_line(const std::string& spelling, const std::string& description);

// Writes text to standard output and flushes; a failure is
// "PROGRAM: write standard output failed!", status 255.
void write_standard_output(const std::string& program, const std::string& text);

#endif
