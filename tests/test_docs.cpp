// The manual page and the README describe cbtrain's options with the defaults
// the usage text shows: every option, no other, and the same default.
#include <string>
#include <vector>

#include "support.h"

namespace {

struct UsageOption {
    std::string letter;
    std::string value;  // the default shown in brackets; empty for a flag
};

// "\t-a [0.05] alpha", "\t-c [   8] No. vectors ...", "\t-g generating ..."
std::vector<UsageOption> usage_options() {
    const RunResult r = run_cbtrain({});
    EXPECT_EQ(r.status, 1);
    std::vector<UsageOption> options;
    std::size_t at = 0;
    for (std::size_t nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = r.err.substr(at, nl - at);
        if (line.size() < 4 || line.compare(0, 2, "\t-") != 0 || line[3] != ' ')
            continue;
        UsageOption o{line.substr(2, 1), ""};
        if (line.size() > 4 && line[4] == '[') {
            const std::size_t close = line.find(']', 4);
            o.value = line.substr(5, close - 5);
            o.value.erase(0, o.value.find_first_not_of(' '));
        }
        options.push_back(o);
    }
    return options;
}

// The text between the first line starting with from and the next starting with to.
std::string section(const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t b = text.find("\n" + from);
    if (b == std::string::npos)
        return "";
    const std::size_t e = text.find("\n" + to, b + 1);
    return text.substr(b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(Docs, UsageTextListsTheOptions) {
    std::string letters;
    for (const UsageOption& o : usage_options())
        letters += o.letter + (o.value.empty() ? " " : "=" + o.value + " ");
    EXPECT_EQ(letters, "a=0.05 e=0.10 w=0.40 c=8 l=10 g q N n=1 v ");
}

TEST(Docs, ManPageHasEveryOptionWithItsDefault) {
    const std::string options =
        section(read_file(source_path("man/cbtrain.1")), ".SH OPTIONS", ".SH ");
    ASSERT_FALSE(options.empty());
    const std::vector<UsageOption> usage = usage_options();
    EXPECT_EQ(count(options, ".TP\n"), usage.size());
    for (const UsageOption& o : usage) {
        SCOPED_TRACE(o.letter);
        const std::string head =
            o.value.empty() ? ".TP\n.B \\-" + o.letter + "\n" : ".TP\n.BI \\-" + o.letter + " \"";
        const std::size_t b = options.find(head);
        ASSERT_NE(b, std::string::npos);
        const std::string entry = options.substr(b, options.find(".TP\n", b + 1) - b);
        EXPECT_NE(entry.find("Default: " + (o.value.empty() ? "off" : o.value) + ".\n"),
                  std::string::npos)
            << entry;
    }
}

TEST(Docs, ReadmeTableHasEveryOptionWithItsDefault) {
    const std::string table =
        section(read_file(source_path("README.md")), "| option | default | meaning |", "\n");
    ASSERT_FALSE(table.empty());
    const std::vector<UsageOption> usage = usage_options();
    EXPECT_EQ(count(table, "\n| `-"), usage.size());
    for (const UsageOption& o : usage) {
        SCOPED_TRACE(o.letter);
        const std::string row =
            o.value.empty() ? "| `-" + o.letter + "` | |" : "| `-" + o.letter + " ";
        const std::size_t b = table.find("\n" + row);
        ASSERT_NE(b, std::string::npos);
        const std::string line = table.substr(b + 1, table.find('\n', b + 1) - b - 1);
        if (!o.value.empty()) {
            EXPECT_NE(line.find("` | " + o.value + " |"), std::string::npos) << line;
        }
    }
}

}  // namespace
