// The one reader of class-name maps (cbeval --labels, cbdata csv -m, Python).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "store/label_map.h"
#include "support.h"

namespace {

// Parses text as if it came from a file called m.map, the name that starts the error messages. The
// end is passed as a pointer, so a NUL byte inside the text does not cut it short.
LabelMap parse(const std::string& text, int min_class = INT_MIN) {
    return parse_label_map("m.map", text.data(), text.data() + text.size(), min_class);
}

TEST(LabelMap, ReadsClassesAndUnescapedLabels) {
    // CR LF line ends, an empty line, a last line without its line end.
    const LabelMap map = parse("-3\tminus\n1\tx\\\\y\\tz\\n\\r\r\n\n7\tlast");
    // The raw carriage return before the first line feed belongs to the line end and is dropped,
    // while the escaped one just before it stays in the label.
    ASSERT_EQ(map.classes, (std::vector<int>{-3, 1, 7}));
    EXPECT_EQ(map.labels, (std::vector<std::string>{"minus", "x\\y\tz\n\r", "last"}));
    std::string_view label;
    ASSERT_TRUE(find_label(map, 1, &label));
    EXPECT_EQ(label, "x\\y\tz\n\r");
    // Class 2 falls in a gap between 1 and 7, and 8 lies past the last class, so both kinds of
    // miss are tried.
    EXPECT_FALSE(find_label(map, 2, &label));
    EXPECT_FALSE(find_label(map, 8, &label));
    // The text written reads back as the same map; labels as one line each.
    EXPECT_EQ(label_map_text(map), "-3\tminus\n1\tx\\\\y\\tz\\n\\r\n7\tlast\n");
    // The maps are compared rather than the texts, since writing drops the empty line and the
    // carriage returns of the line ends.
    const LabelMap again = parse(label_map_text(map));
    EXPECT_EQ(again.classes, map.classes);
    EXPECT_EQ(again.labels, map.labels);
}

TEST(LabelMap, RefusesWhatCannotBeAMapNamingLineAndColumn) {
    using namespace std::string_literals;
    const struct {
        // The row with a NUL byte needs the s suffix: from a plain literal the string would stop
        // at "1\tx", which is a valid map.
        std::string text;
        // In the row with 1 as the minimum, class 0 is both too small and out of order after class
        // 1. The expected message shows that the minimum is tested first.
        int min_class;
        std::string err;  // after "ERROR: m.map: "
    } cases[] = {
        {"", INT_MIN, "no classes in the map"},
        {"\n\r\n\n", INT_MIN, "no classes in the map"},
        {"1\tone\n2 two\n", INT_MIN,
         "line 2, column 1: expected a class number, a tab and a label"},
        {"x\tone\n", INT_MIN, "line 1, column 1: expected a class number, a tab and a label"},
        {"\tone\n", INT_MIN, "line 1, column 1: expected a class number, a tab and a label"},
        {" 1\tone\n", INT_MIN, "line 1, column 1: expected a class number, a tab and a label"},
        {"+1\tone\n", INT_MIN, "line 1, column 1: expected a class number, a tab and a label"},
        {"99999999999\tbig\n", INT_MIN,
         "line 1, column 1: expected a class number, a tab and a label"},
        {"1\tone\n0\tzero\n", 1,
         "line 2, column 1: expected a class number of 1 or more, a tab and a label"},
        {"2\ttwo\n1\tone\n", INT_MIN, "line 2, column 1: class 1 does not follow class 2"},
        {"1\tone\n\n1\tagain\n", INT_MIN, "line 3, column 1: class 1 does not follow class 1"},
        {"1\tone\n2\t\n", INT_MIN, "line 2, column 3: an empty label"},
        {"1\tone\n2\t\r\n", INT_MIN, "line 2, column 3: an empty label"},
        {"1\tsame\n2\tother\n3\tsame\n", INT_MIN,
         "line 3, column 3: label \"same\" is already on line 1"},
        {"1\ta\\tb\n2\ta\tb\n", INT_MIN,
         "line 2, column 4: a raw tab in the label (write it as \\t)"},
        {"1\ta\rb\n", INT_MIN,
         "line 1, column 4: a raw carriage return in the label (write it as \\r)"},
        {"1\tx\0y\n2\ty\n"s, INT_MIN, "line 1, column 4: a NUL byte in the label"},
        {"1\tok\n10\ta\\qb\n", INT_MIN,
         "line 2, column 5: a backslash must start \\\\, \\t, \\n or \\r"},
        {"1\tends in \\", INT_MIN,
         "line 1, column 11: a backslash must start \\\\, \\t, \\n or \\r"},
    };
    for (const auto& c : cases) {
        // The texts hold tabs, line ends and a NUL byte, so they are escaped for the failure
        // trace.
        SCOPED_TRACE(escaped_label(c.text));
        expect_error([&] { parse(c.text, c.min_class); }, 255, "ERROR: m.map: " + c.err + "\n");
    }
}

TEST(LabelMap, ReadsFilesAndPipes) {
    TempDir tmp;
    const std::string file = tmp / "a.map";
    write_file(file, "1\tone\n2\ttwo\n");
    EXPECT_EQ(read_label_map(file.c_str()).labels, (std::vector<std::string>{"one", "two"}));
    const std::string fifo = tmp / "fifo.map";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own
    // thread; on this one the test would hang before reading.
    std::thread writer([&] { write_file(fifo, "4\tfour\n"); });
    const LabelMap map = read_label_map(fifo.c_str());
    // A std::thread that is still joinable when destroyed ends the program, so the join comes
    // before the checks.
    writer.join();
    EXPECT_EQ(map.classes, std::vector<int>{4});
    const std::string missing = tmp / "missing.map";
    // Unlike the parse errors, a failed open is reported without the "ERROR: " prefix.
    expect_error([&] { read_label_map(missing.c_str()); }, 255, "open " + missing + " failed!\n");
}

}  // namespace
