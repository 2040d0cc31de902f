// The manual page and docs/cbtrain.md describe cbtrain's options with the
// defaults the usage text shows: every option, no other, and the same default.
// The README and the docs pages link only to files that exist, and the
// README's build command names targets the build defines. Every option of
// cbeval's usage text has its row in docs/cbeval.md and its entry in the
// manual page.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace {

// One option as the usage text states it. An empty value marks a flag, and the page tests below
// branch on that, so a flag and an option with blank brackets look the same.
struct UsageOption {
    std::string letter;
    std::string value;  // the default shown in brackets; empty for a flag
};

// "\t-a [0.05] alpha", "\t-c [   8] No. vectors ...", "\t-g generating ..."
std::vector<UsageOption> usage_options() {
    // Without arguments cbtrain prints its usage on stderr and exits with 1; the list is parsed
    // from that output, so it follows the program itself.
    const RunResult r = run_cbtrain({});
    EXPECT_EQ(r.status, 1);
    std::vector<UsageOption> options;
    std::size_t at = 0;
    for (std::size_t nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = r.err.substr(at, nl - at);
        // An option line is a tab, a dash, one letter and a space. Titles, continuation lines and
        // longer names are skipped, and the size test keeps line[3] in range.
        if (line.size() < 4 || line.compare(0, 2, "\t-") != 0 || line[3] != ' ')
            continue;
        UsageOption o{line.substr(2, 1), ""};
        if (line.size() > 4 && line[4] == '[') {
            const std::size_t close = line.find(']', 4);
            o.value = line.substr(5, close - 5);
            // Drops the padding inside the brackets: "\t-c [   8] No." has its bracket at 4 and
            // close at 9, so substr gives "   8" and this leaves "8".
            o.value.erase(0, o.value.find_first_not_of(' '));
        }
        options.push_back(o);
    }
    return options;
}

// The text between the first line starting with from and the next starting with to.
std::string section(const std::string& text, const std::string& from, const std::string& to) {
    // The newline ties the match to a line start, so a heading on the very first line of text
    // would not be found. A missing section comes back empty, which callers assert against.
    const std::size_t b = text.find("\n" + from);
    if (b == std::string::npos)
        return "";
    // Starting at b + 1 steps over the newline before the opening line, so ".SH " cannot match
    // ".SH OPTIONS" itself. With to as "\n" the section ends at the first blank line.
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
    // Fixes the order as well as the defaults; a flag contributes its letter alone.
    EXPECT_EQ(letters, "a=0.05 e=0.10 w=0.40 c=8 l=10 g q N n=1 v ");
}

TEST(Docs, ManPageHasEveryOptionWithItsDefault) {
    const std::string options =
        section(read_file(source_path("man/cbtrain.1")), ".SH OPTIONS", ".SH ");
    ASSERT_FALSE(options.empty());
    const std::vector<UsageOption> usage = usage_options();
    // Equal counts rule out entries the usage text lacks, while the loop finds each usage option
    // on the page. Both are needed for an exact match.
    EXPECT_EQ(count(options, ".TP\n"), usage.size());
    for (const UsageOption& o : usage) {
        SCOPED_TRACE(o.letter);
        // A flag's heading is .B and ends after the letter; an option with a value uses .BI and
        // goes on with a quoted argument name.
        const std::string head =
            o.value.empty() ? ".TP\n.B \\-" + o.letter + "\n" : ".TP\n.BI \\-" + o.letter + " \"";
        const std::size_t b = options.find(head);
        // Has to stop the test here: substr below would throw if b were npos.
        ASSERT_NE(b, std::string::npos);
        // For the last entry find returns npos, and npos - b is still large enough for substr to
        // run to the end of the section.
        const std::string entry = options.substr(b, options.find(".TP\n", b + 1) - b);
        EXPECT_NE(entry.find("Default: " + (o.value.empty() ? "off" : o.value) + ".\n"),
                  std::string::npos)
            << entry;
    }
}

TEST(Docs, ProgramPageTableHasEveryOptionWithItsDefault) {
    const std::string table =
        section(read_file(source_path("docs/cbtrain.md")), "| option | default | meaning |", "\n");
    ASSERT_FALSE(table.empty());
    const std::vector<UsageOption> usage = usage_options();
    EXPECT_EQ(count(table, "\n| `-"), usage.size());
    for (const UsageOption& o : usage) {
        SCOPED_TRACE(o.letter);
        // A flag must have an empty default cell, so its row prefix covers that too. For a valued
        // option the prefix stops before the argument name, and the default is checked below.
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

// The options a usage line starts with: "\t-h, --help this help" gives -h, --help.
std::vector<std::string> line_options(const std::string& line) {
    std::vector<std::string> names;
    // Skips the leading tab. For "\t-h, --help this help" the first name is "-h," at 1 to 4; its
    // comma is dropped and sends the loop on to 5, where "--help" has no comma and ends it.
    std::size_t at = 1;
    while (at < line.size() && line[at] == '-') {
        std::size_t end = line.find(' ', at);
        if (end == std::string::npos)
            end = line.size();
        std::string name = line.substr(at, end - at);
        const bool more = !name.empty() && name.back() == ',';
        if (more)
            name.pop_back();
        names.push_back(name);
        at = end + 1;
        // Without a comma the rest is an argument or the description, which may itself begin with
        // a dash.
        if (!more)
            break;
    }
    return names;
}

TEST(Docs, EveryCbevalOptionIsInItsPageAndManualPage) {
    const RunResult r = run_program(CBEVAL_BINARY, {"--help"});
    ASSERT_EQ(r.status, 0);
    const std::string page = read_file(source_path("docs/cbeval.md"));
    const std::string man = read_file(source_path("man/cbeval.1"));
    // The words of the manual page's .B, .BI and .BR lines.
    std::vector<std::string> man_words;
    for (std::size_t at = 0, nl; (nl = man.find('\n', at)) != std::string::npos; at = nl + 1) {
        if (man.compare(at, 2, ".B") != 0)
            continue;
        std::string word;
        // Runs through the newline itself, so the last word of the line is stored too. The macro
        // name also lands in the list, but cannot equal an escaped option.
        for (std::size_t i = at; i <= nl; i++) {
            const char ch = man[i];
            if (ch == ' ' || ch == '"' || ch == '\n' || ch == ',') {
                if (!word.empty())
                    man_words.push_back(word);
                word.clear();
            } else {
                word += ch;
            }
        }
    }
    std::size_t options = 0;
    for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = r.out.substr(at, nl - at);
        if (line.size() < 3 || line[0] != '\t' || line[1] != '-')
            continue;
        for (const std::string& name : line_options(line)) {
            SCOPED_TRACE(name);
            // Counts names, not lines: "-h, --help" adds two.
            options++;
            // "| `-o predfile` |", "| `--json` |" or "| `-h`, `--help` |"
            const bool row = page.find("\n| `" + name + " ") != std::string::npos ||
                             page.find("\n| `" + name + "`") != std::string::npos ||
                             page.find("`, `" + name + "` |") != std::string::npos;
            EXPECT_TRUE(row) << "no row of " << name << " in docs/cbeval.md";
            std::string escaped;
            // The manual page writes each dash as \-, so --json is looked up as \-\-json.
            for (char ch : name)
                escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
            EXPECT_NE(std::find(man_words.begin(), man_words.end(), escaped), man_words.end())
                << "no entry " << escaped << " in man/cbeval.1";
        }
    }
    // Guards against an empty pass: if the usage layout changed and no line parsed, the loop would
    // check nothing.
    EXPECT_GE(options, 10u);
}

// Markdown links [text](target) to files of the tree, relative to the page.
TEST(Docs, LinksPointAtFilesOfTheTree) {
    std::vector<std::string> pages = {"README.md"};
    for (const auto& entry : std::filesystem::directory_iterator(source_path("docs")))
        if (entry.path().extension() == ".md")
            pages.push_back("docs/" + entry.path().filename().string());
    std::size_t links = 0;
    for (const std::string& page : pages) {
        SCOPED_TRACE(page);
        const std::string text = read_file(source_path(page));
        const std::string dir = std::filesystem::path(page).parent_path().string();
        for (std::size_t at = text.find("]("); at != std::string::npos;
             at = text.find("](", at + 2)) {
            const std::size_t close = text.find(')', at);
            ASSERT_NE(close, std::string::npos);
            std::string target = text.substr(at + 2, close - at - 2);
            // Removes the anchor: "page.md#part" leaves "page.md", and "#part" leaves nothing and
            // is skipped as a link within the page.
            target = target.substr(0, target.find('#'));
            if (target.empty() || target.find("://") != std::string::npos)
                continue;
            links++;
            EXPECT_TRUE(
                std::filesystem::exists(source_path(dir.empty() ? target : dir + "/" + target)))
                << target;
        }
    }
    // A floor on the total, not per page, so that a scan finding no links cannot pass.
    EXPECT_GE(links, pages.size());
}

// "--target a b c" in the README: each an add_executable of the build.
TEST(Docs, ReadmeBuildTargetsExist) {
    const std::string readme = read_file(source_path("README.md"));
    const std::string cmake = read_file(source_path("CMakeLists.txt"));
    const std::size_t at = readme.find("--target ");
    ASSERT_NE(at, std::string::npos);
    // Takes what lies between the first "--target ", 9 characters long, and the next " &&"; the
    // command in the README must keep that form.
    const std::string list = readme.substr(at + 9, readme.find(" &&", at) - at - 9);
    std::size_t targets = 0;
    for (std::size_t b = 0, e; b < list.size(); b = e + 1) {
        e = list.find(' ', b);
        if (e == std::string::npos)
            e = list.size();
        const std::string name = list.substr(b, e - b);
        // The trailing space demands the whole name, so a target that is only a prefix of another
        // fails.
        EXPECT_NE(cmake.find("add_executable(" + name + " "), std::string::npos) << name;
        targets++;
    }
    EXPECT_GE(targets, 2u);
}

}  // namespace
