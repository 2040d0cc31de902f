/*
 * Reads the command line of cbdata and turns it into settings for the code that does the work.
 * cbdata_main takes the first word as the command, shifts argv so that this word stands at
 * argv[0], and calls the matching function. That function runs the getopt loop, checks options and
 * operands, and only then calls run_csv, run_scale, run_split or run_info, whose result becomes
 * the exit status. They share getopt's globals: optarg holds the current option's value, and
 * optind marks the first operand once the loop is over. A failed check leaves through bad_usage,
 * which does not return, so the lines below it rely on what was checked.
 */
#include "data/cbdata.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "base/error.h"
#include "data/commands.h"
#include "data/data_files.h"
#include "driver/options.h"

using namespace cbdata;

namespace {

// ---- command line ----------------------------------------------------------------

// "cbdata" or "cbdata COMMAND", as usage errors name the program.
std::string program_of(const char* command) {
    // An empty command, used before one is known, adds neither a blank nor a word: "" gives
    // "cbdata", "csv" gives "cbdata csv".
    return std::string("cbdata") + (*command ? " " : "") + command;
}

// Callers go on as if the check had passed, and cbdata_main even ends on such a call without a
// return, so usage_error must never come back.
[[noreturn]] void bad_usage(const char* command, const std::string& message) {
    usage_error(program_of(command), message);
}

// getopt_long over a command's arguments (argv[0] is the command), with the
// companions' usage errors.
int command_option(const char* command, int argc, char** argv, const char* shorts,
                   const option* longs) {
    // The callers' loops end at -1; other results are the last field of a long option's entry or
    // the short option's letter, which the tables keep equal.
    return next_option(program_of(command), argc, argv, shorts, longs);
}

// ---- help ------------------------------------------------------------------------

const char* kHelp =
    "Usage: cbdata COMMAND [OPTION]... FILE...\n"
    "Prepare data files for cbtrain and cbeval.\n"
    "\n"
    "Commands:\n"
    "  csv    convert a CSV or TSV file with class labels of any text\n"
    "  scale  z-score every component (learn and save, or apply saved parameters)\n"
    "  split  stratified train/test split, or k stratified folds\n"
    "  info   dimension, vectors, classes, component ranges, NaN and infinite values\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "'cbdata COMMAND --help' describes a command. Exit status: 0 on success, 1 for a\n"
    "bad command line, 255 for bad input or a file that cannot be read or written.\n";

// The words listed under --missing repeat the table in missing_token, and the defaults repeat
// those of CsvOptions, so a change there needs one here too.
const char* kCsvHelp =
    "Usage: cbdata csv [OPTION]... IN.csv OUT.dat\n"
    "Convert a CSV or TSV file (RFC 4180 quoting) to a vector file: every column a\n"
    "number except the label column, whose labels of any text become classes 1..K\n"
    "in sorted order (by value when all are integers, else byte by byte). A first\n"
    "column without a name (R's row names, pandas' index) holding distinct texts or\n"
    "integers is left out, and said so. '-' is standard input or output.\n"
    "\n"
    "  -d, --delimiter=C   the field delimiter: ',', ';', 'tab' or one character\n"
    "                      (default: detected among comma, semicolon and tab)\n"
    "  -l, --label=COLUMN  the label column, by name or 1-based number (default: last)\n"
    "      --header        the first row names the columns\n"
    "      --no-header     the first row is data\n"
    "                      (default: a header when no feature field of the first\n"
    "                      row is a number, and one at least is not empty)\n"
    "  -m, --map=MAPFILE   write the classes and their labels to MAPFILE; when it\n"
    "                      exists, reuse its numbering (a label not in it is an error)\n"
    "      --no-label      no label column: records of numbers only (as cbeval -u\n"
    "                      reads them)\n"
    "      --keep-index    keep a first column of row names or numbers as a feature\n"
    "      --drop=COLUMNS  leave these columns out: names or 1-based numbers,\n"
    "                      separated by commas\n"
    "      --missing=MODE  a missing value: 'error' (the default) or 'drop-rows'\n"
    "                      (leave its row out); missing are an empty field and\n"
    "                      NA NaN nan N/A NULL null ? (a quoted label is a label)\n"
    "      --skip=N        skip N lines before the header or the data (default 0)\n"
    "      --features=FILE write the feature columns' names from the header to FILE,\n"
    "                      one a line, escaped as in the map\n"
    "      --help          display this help and exit\n";

const char* kScaleHelp =
    "Usage: cbdata scale (-s PARAMS | -r PARAMS) [-u] IN.dat OUT.dat\n"
    "Z-score every component: subtract its mean and divide by its standard\n"
    "deviation (a constant component is only centred). '-' is standard input or\n"
    "output.\n"
    "\n"
    "  -s, --save=PARAMS   learn mean and standard deviation on IN.dat, save them\n"
    "  -r, --read=PARAMS   apply the parameters saved in PARAMS\n"
    "  -u, --unlabelled    records of numbers only, without labels\n"
    "      --help          display this help and exit\n";

// The defaults 0.25 and 1 are those of the local variables in split_command, which passes on all
// three settings and so overrides the defaults in SplitOptions.
const char* kSplitHelp =
    "Usage: cbdata split [-t FRACTION | -k FOLDS] [-S SEED] IN.dat PREFIX\n"
    "Split a vector file class by class, keeping the file order within each output\n"
    "('-' reads standard input).\n"
    "\n"
    "  -t, --test=FRACTION  this part of every class to PREFIX-test.dat, the rest to\n"
    "                       PREFIX-train.dat (default 0.25)\n"
    "  -k, --folds=FOLDS    k folds: PREFIX-i-test.dat holds fold i and\n"
    "                       PREFIX-i-train.dat the others, for i = 1..k\n"
    "  -S, --seed=SEED      the shuffle's seed, 0 to 2^64-1 (default 1); the same seed\n"
    "                       gives the same files on every machine\n"
    "      --help           display this help and exit\n";

const char* kInfoHelp =
    "Usage: cbdata info [-u] IN.dat\n"
    "Print the dimension, the vectors, the vectors of every class, every component's\n"
    "minimum, maximum and mean, and each line holding NaN or infinite values ('-'\n"
    "reads standard input).\n"
    "\n"
    "  -u, --unlabelled  records of numbers only, without labels\n"
    "      --help        display this help and exit\n";

// given is argc - optind, which counts the operands only after the option loop has run to its end.
// Once this returns, the caller may index exactly wanted operands from argv[optind] on.
void need_files(const char* command, int given, int wanted) {
    if (given < wanted)
        bad_usage(command, "missing file operand");
    if (given > wanted)
        bad_usage(command, "too many file operands");
}

// Two results on standard output would run into each other.
void one_standard_output(const char* command, std::initializer_list<const char*> outputs) {
    // A null name is an option that was not given and counts for nothing, so callers can pass
    // their settings unfiltered.
    int n = 0;
    for (const char* name : outputs)
        n += name != nullptr && std::strcmp(name, "-") == 0;
    if (n > 1)
        bad_usage(command, "standard output (-) takes one output only");
}

// Standard input holds one stream: a second read of it finds it spent.
void one_standard_input(const char* command, std::initializer_list<const char*> inputs) {
    int n = 0;
    for (const char* name : inputs)
        n += name != nullptr && std::strcmp(name, "-") == 0;
    if (n > 1)
        bad_usage(command, "standard input (-) can be read once");
}

// Options are judged one by one in the loop and against one another after it, so their order on
// the command line does not matter. A repeated option overwrites the earlier one: with two --drop
// lists only the second counts.
int csv_command(int argc, char** argv) {
    // Most of the capital letters are just codes for the switch: they are not in the short string
    // "d:l:m:", so -H or -S is refused while --header and --skip work. The entry of zeros ends the
    // table for getopt_long.
    static const option longs[] = {{"delimiter", required_argument, nullptr, 'd'},
                                   {"label", required_argument, nullptr, 'l'},
                                   {"header", no_argument, nullptr, 'H'},
                                   {"no-header", no_argument, nullptr, 'N'},
                                   {"map", required_argument, nullptr, 'm'},
                                   {"no-label", no_argument, nullptr, 'U'},
                                   {"keep-index", no_argument, nullptr, 'K'},
                                   {"drop", required_argument, nullptr, 'D'},
                                   {"missing", required_argument, nullptr, 'M'},
                                   {"skip", required_argument, nullptr, 'S'},
                                   {"features", required_argument, nullptr, 'F'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    CsvOptions opt;
    int c;
    while ((c = command_option("csv", argc, argv, "d:l:m:", longs)) != -1) {
        switch (c) {
            case 'd': {
                const std::string d = optarg;
                // Takes the word, a backslash followed by t as typed in a shell, or a real tab.
                // Elsewhere the size counts bytes, so a character of several bytes in UTF-8 is
                // refused, as is an empty value.
                if (d == "tab" || d == "\\t" || d == "\t")
                    opt.delim = '\t';
                else if (d.size() == 1 && d[0] != '"' && d[0] != '\n' && d[0] != '\r')
                    opt.delim = d[0];
                else
                    bad_usage("csv",
                              "the delimiter must be one character (not a quote or a "
                              "line end) or 'tab'");
                break;
            }
            case 'l':
                // An empty name would otherwise match a header field without a name, such as the
                // one above an index column.
                if (*optarg == '\0')
                    bad_usage("csv", "empty label column");
                opt.label = optarg;
                break;
            case 'H':
                opt.header = 1;
                break;
            case 'N':
                opt.header = 0;
                break;
            case 'm':
                opt.map = optarg;
                break;
            case 'U':
                opt.no_label = true;
                break;
            case 'K':
                opt.keep_index = true;
                break;
            case 'D': {
                const std::string list = optarg;
                // Refuses empty items, as in "a,,b", ",a" or "a,", so the walk over the list
                // further down meets a name or number at every step. A column whose name holds a
                // comma has to be given by number.
                if (list.empty() || list.front() == ',' || list.back() == ',' ||
                    list.find(",,") != std::string::npos)
                    bad_usage("csv", "--drop needs names or numbers separated by commas, not '" +
                                         list + "'");
                // Keeps the pointer into argv, which outlives the run; list is gone at the end of
                // this block.
                opt.drop = optarg;
                break;
            }
            case 'M':
                // An explicit "error" is stored too, so that it undoes an earlier drop-rows.
                if (std::strcmp(optarg, "error") == 0)
                    opt.missing_drop_rows = false;
                else if (std::strcmp(optarg, "drop-rows") == 0)
                    opt.missing_drop_rows = true;
                else
                    invalid_value("cbdata csv", "--missing", optarg, "error or drop-rows");
                break;
            case 'S':
                opt.skip = integer_value("cbdata csv", "--skip", optarg, 0, LLONG_MAX);
                break;
            case 'F':
                opt.features = optarg;
                break;
            // Help ends the command at once, before operands are counted, but an invalid option
            // standing before it has already been reported.
            case 'h':
                write_stdout(kCsvHelp);
                return 0;
        }
    }
    // Only filled because column_number needs a target: here the yes or no counts, and the range
    // is checked by find_column when the first row is known.
    long long number;
    // With --no-header, "--label 3" passes and "--label species" fails. Without either header
    // option a name is fine, since run_csv then takes the first row as the header.
    if (opt.label != nullptr && opt.header == 0 && !column_number(opt.label, &number))
        bad_usage("csv", "--label NAME needs a header row; give a column number");
    if (opt.no_label && (opt.label != nullptr || opt.map != nullptr))
        bad_usage("csv", std::string("--no-label and ") +
                             (opt.label != nullptr ? "--label" : "--map") + " do not go together");
    // When the header is left to detection this cannot be told yet; run_csv makes the same check
    // after looking at the first row.
    if (opt.features != nullptr && opt.header == 0)
        bad_usage("csv", "--features needs a header row");
    // Visits the items without changing the list. For "2,price" the first item is "2"; strchr then
    // finds the comma, the next step passes it, and "price" is no number, so it is refused. After
    // the last item strchr gives null and the loop ends.
    for (const char* p = opt.drop; opt.header == 0 && p != nullptr; p = std::strchr(p, ',')) {
        p += *p == ',';
        const std::string item(p, std::strcspn(p, ","));
        if (!column_number(item.c_str(), &number))
            bad_usage("csv", "--drop NAME needs a header row; give a column number");
    }
    // getopt_long has moved the operands behind the options by now, so they may be mixed on the
    // command line.
    need_files("csv", argc - optind, 2);
    // Must follow need_files, which guarantees that argv[optind + 1] is an operand.
    one_standard_output("csv", {opt.map, opt.features, argv[optind + 1]});
    return run_csv(opt, argv[optind], argv[optind + 1]);
}

int scale_command(int argc, char** argv) {
    static const option longs[] = {{"save", required_argument, nullptr, 's'},
                                   {"read", required_argument, nullptr, 'r'},
                                   {"unlabelled", no_argument, nullptr, 'u'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    ScaleOptions opt;
    int c;
    while ((c = command_option("scale", argc, argv, "s:r:u", longs)) != -1) {
        switch (c) {
            case 's':
                opt.save = optarg;
                break;
            case 'r':
                opt.use = optarg;
                break;
            case 'u':
                opt.unlabelled = true;
                break;
            case 'h':
                write_stdout(kScaleHelp);
                return 0;
        }
    }
    // The two tests are equal when both options are missing and when both are given, so one
    // comparison refuses either case.
    if ((opt.save == nullptr) == (opt.use == nullptr))
        bad_usage("scale", "give one of -s PARAMS (learn) and -r PARAMS (apply)");
    need_files("scale", argc - optind, 2);
    // opt.use is null when learning, so "-s p - out.dat" passes, while "-r - - out.dat" would read
    // the parameters and the vectors from one stream.
    one_standard_input("scale", {opt.use, argv[optind]});
    one_standard_output("scale", {opt.save, argv[optind + 1]});
    return run_scale(opt, argv[optind], argv[optind + 1]);
}

int split_command(int argc, char** argv) {
    static const option longs[] = {{"test", required_argument, nullptr, 't'},
                                   {"folds", required_argument, nullptr, 'k'},
                                   {"seed", required_argument, nullptr, 'S'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    double fraction = 0.25;
    // The default fraction is a valid value itself, so "-t 0.25" could not be told from no -t by
    // looking at the number.
    bool have_fraction = false;
    // 0 means that -k was not given; it cannot be asked for, as the smallest accepted value is 2.
    long long folds = 0;
    std::uint64_t seed = 1;
    int c;
    while ((c = command_option("split", argc, argv, "t:k:S:", longs)) != -1) {
        switch (c) {
            case 't': {
                char* end = nullptr;
                fraction = std::strtod(optarg, &end);
                // Written as a negated range so that NaN, for which both comparisons are false, is
                // refused along with 0 and 1. The tests on end catch text without a number and
                // trailing text such as "0.3x".
                if (end == optarg || *end != '\0' || !(fraction > 0 && fraction < 1))
                    bad_usage("split", std::string("-t needs a fraction between 0 and 1, not '") +
                                           optarg + "'");
                have_fraction = true;
                break;
            }
            case 'k':
                // The upper limit is the largest 32-bit signed integer.
                if (!whole_integer(optarg, 2, 2147483647, &folds))
                    bad_usage("split",
                              std::string("-k needs 2 or more folds, not '") + optarg + "'");
                break;
            case 'S': {
                char* end = nullptr;
                // strtoull sets errno on overflow but does not clear it on success, so an old
                // value would look like a failure.
                errno = 0;
                const unsigned long long v = std::strtoull(optarg, &end, 10);
                // strtoull itself skips leading blanks and takes a sign, turning "-1" into 2^64-1;
                // asking for a digit first prevents that and also catches an empty value. A number
                // beyond the range, such as 18446744073709551616, shows in errno.
                if (*optarg < '0' || *optarg > '9' || *end != '\0' || errno != 0)
                    bad_usage("split", std::string("-S needs an integer from 0 to "
                                                   "18446744073709551615, not '") +
                                           optarg + "'");
                seed = v;
                break;
            }
            case 'h':
                write_stdout(kSplitHelp);
                return 0;
        }
    }
    if (have_fraction && folds > 0)
        bad_usage("split", "give -t or -k, not both");
    need_files("split", argc - optind, 2);
    // The prefix begins the output names, so an empty one would give files such as -test.dat,
    // which look like options to other programs.
    if (*argv[optind + 1] == '\0')
        bad_usage("split", "empty PREFIX");
    // Not standard output: a split writes two files or more (and "-" would
    // begin names such as --train.dat).
    if (std::strcmp(argv[optind + 1], "-") == 0)
        bad_usage("split", "PREFIX '-': a split writes files, not standard output");
    // The values fill SplitOptions by position, so their order must follow the members' order.
    // With -k the fraction passed is just the unused default.
    return run_split(SplitOptions{fraction, folds, seed}, argv[optind], argv[optind + 1]);
}

int info_command(int argc, char** argv) {
    static const option longs[] = {{"unlabelled", no_argument, nullptr, 'u'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    bool unlabelled = false;
    int c;
    while ((c = command_option("info", argc, argv, "u", longs)) != -1) {
        if (c == 'u')
            unlabelled = true;
        if (c == 'h') {
            write_stdout(kInfoHelp);
            return 0;
        }
    }
    need_files("info", argc - optind, 1);
    return run_info(argv[optind], unlabelled);
}

}  // namespace

int cbdata_main(int argc, char** argv) {
    // Needed before argv[1] is read; the empty command makes the error name plain "cbdata".
    if (argc < 2)
        bad_usage("", "missing command");
    const std::string command = argv[1];
    // Compared as a whole word and only in first place: "cbdata csv --help" reaches the help of
    // csv, and a shortened "--he", which getopt_long would accept within a command, ends below as
    // an unknown option.
    if (command == "--help") {
        write_stdout(kHelp);
        return 0;
    }
    if (command == "--version") {
        write_stdout(version_text("cbdata").c_str());
        return 0;
    }
    // The command's own arguments, the command standing in for argv[0].
    argc--;
    // Afterwards argv[1] is the command's first argument, which is where getopt begins, since it
    // skips argv[0].
    argv++;
    optind = 0;  // a fresh scan (glibc)
    if (command == "csv")
        return csv_command(argc, argv);
    if (command == "scale")
        return scale_command(argc, argv);
    if (command == "split")
        return split_command(argc, argv);
    if (command == "info")
        return info_command(argc, argv);
    // Reached only when no command matched, so a leading '-' means an option put before the
    // command, and the error says so.
    if (!command.empty() && command[0] == '-')
        bad_usage("", "unknown option '" + command + "'");
    bad_usage("", "unknown command '" + command + "'");
}
