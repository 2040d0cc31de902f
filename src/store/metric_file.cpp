/*
 * Writes a metric as keyword lines and reads such text back strictly. parse_metric drives a Reader
 * through the lines in a fixed order: each call of line() takes one line and checks its keyword,
 * expect_count checks how many items follow, and integer or number converts them. Earlier lines
 * steer later ones: the rule decides which rank is allowed and whether lambda or omega rows
 * follow, and dim sets their length. The Reader keeps the current position, so every fault is
 * reported with its line and column. metric_text does no such checks on what it is given.
 */
#include "store/metric_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "base/error.h"

namespace {

using cbtrain::Algorithm;

struct RuleName {
    Algorithm rule;
    const char* name;
};
// Serves both directions, rule_name and rule_from_name. A rule missing here is written as
// "unknown", which parse_metric then refuses.
constexpr RuleName kRuleNames[] = {
    {Algorithm::window, "window"}, {Algorithm::group, "group"}, {Algorithm::lbg, "lbg"},
    {Algorithm::lvq1, "lvq1"},     {Algorithm::olvq1, "olvq1"}, {Algorithm::glvq, "glvq"},
    {Algorithm::grlvq, "grlvq"},   {Algorithm::gmlvq, "gmlvq"},
};

// T stays float for float entries, so 0.1f is written "0.1"; widened to double first it would
// become 0.10000000149011612. The shortest form of a float or double fits easily in 64 bytes, so
// r.ec is not examined.
template <typename T>
void append_number(std::string& out, T value) {
    char buf[64];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

// The line feed is left out because it ends a line; the carriage return is in, so CR LF files read
// the same as LF ones.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

struct Token {
    std::string text;
    int column;
};

// The file's lines one at a time, split into items, with where each stands.
class Reader {
  public:
    // Keeps a reference to text and the bare name pointer, so both must outlive the Reader.
    Reader(const std::string& text, const char* name) : text_(text), name_(name) {}

    [[noreturn]] void fail(int column, const std::string& what) const {
        cb_fail(255, "ERROR: %s: line %d, column %d: %s\n", name_, line_, column, what.c_str());
    }

    // The next line's items, which must start with keyword; the line is
    // line_ and end_column_ the column just past its last byte.
    std::vector<Token> line(const char* keyword) {
        // Advanced before the end test, so a missing line is reported at the line number where it
        // should have stood.
        line_++;
        if (at_ >= text_.size())
            fail(1, std::string("the file ends where the '") + keyword + "' line should be");
        std::vector<Token> items;
        std::size_t i = at_;
        const std::size_t start = at_;
        while (i < text_.size() && text_[i] != '\n') {
            if (is_blank(text_[i])) {
                i++;
                continue;
            }
            const std::size_t b = i;
            while (i < text_.size() && text_[i] != '\n' && !is_blank(text_[i]))
                i++;
            items.push_back(Token{text_.substr(b, i - b), static_cast<int>(b - start) + 1});
        }
        // For "dim 16" the items stand at columns 1 and 5 and end_column_ becomes 7, the place
        // where a further item would have gone.
        end_column_ = static_cast<int>(i - start) + 1;
        // Steps over the line feed if there is one. After a final line feed at_ equals the text's
        // size, which is what lets expect_end accept it; one more blank line would be refused.
        at_ = i < text_.size() ? i + 1 : i;
        if (items.empty() || items[0].text != keyword)
            fail(items.empty() ? 1 : items[0].column,
                 std::string("expected a line starting with '") + keyword + "'");
        return items;
    }

    // items must be the keyword and count more.
    void expect_count(const std::vector<Token>& items, std::size_t count, const char* what) {
        if (items.size() == count + 1)
            return;
        const std::string need =
            "expected " + std::to_string(count) + " " + what + " after '" + items[0].text + "'";
        if (items.size() > count + 1)
            fail(items[count + 1].column, need + ", found more");
        fail(end_column_, need + ", found " + std::to_string(items.size() - 1));
    }

    void expect_end() {
        if (at_ < text_.size()) {
            line_++;
            fail(1, "unexpected text after the metric");
        }
    }

    int integer(const Token& t, int low, int high, const char* what) {
        int v = 0;
        const char* b = t.text.data();
        const char* e = b + t.text.size();
        const std::from_chars_result r = std::from_chars(b, e, v);
        // r.ptr must reach the end, so "16x" fails although 16 was read. The test for '-' also
        // turns away "-0", which the range check would let through as 0.
        if (r.ec != std::errc() || r.ptr != e || t.text[0] == '-' || v < low || v > high)
            fail(t.column, std::string("'") + t.text + "' is not " + what);
        return v;
    }

    template <typename T>
    T number(const Token& t, const char* type) {
        T v = 0;
        const char* b = t.text.data();
        const char* e = b + t.text.size();
        const std::from_chars_result r = std::from_chars(b, e, v, std::chars_format::general);
        // Tested first to give range errors their own message: "1e39" is a well-formed number but
        // too large for a float.
        if (r.ec == std::errc::result_out_of_range)
            fail(t.column, std::string("'") + t.text + "' is outside the range of a " + type);
        if (r.ec != std::errc() || r.ptr != e)
            fail(t.column, std::string("'") + t.text + "' is not a number");
        // from_chars accepts "inf" and "nan" without an error, so they have to be caught here.
        if (!std::isfinite(v))
            fail(t.column, std::string("'") + t.text + "' is not a finite number");
        return v;
    }

  private:
    const std::string& text_;
    const char* name_;
    std::size_t at_ = 0;
    int line_ = 0;
    int end_column_ = 1;
};

void read_row(Reader& in, const char* keyword, int dim, bool nonnegative, std::vector<float>& out) {
    const std::vector<Token> items = in.line(keyword);
    // The count is checked against the items really on the line before the loop indexes them, so a
    // huge dim with a short row ends in a message.
    in.expect_count(items, static_cast<std::size_t>(dim), "numbers");
    for (int j = 1; j <= dim; j++) {
        const float v = in.number<float>(items[j], "float");
        if (nonnegative && v < 0)
            in.fail(items[j].column, "a relevance must be 0 or more");
        // Appends, so successive omega rows end up one after another: with dim 3 and rank 2, the
        // second row fills entries 3 to 5.
        out.push_back(v);
    }
}

}  // namespace

const char* rule_name(cbtrain::Algorithm rule) {
    for (const RuleName& r : kRuleNames)
        if (r.rule == rule)
            return r.name;
    return "unknown";
}

bool rule_from_name(const std::string& name, cbtrain::Algorithm* rule) {
    for (const RuleName& r : kRuleNames)
        if (name == r.name) {
            *rule = r.rule;
            return true;
        }
    return false;
}

std::string metric_text(const cbtrain::Metric& metric) {
    std::string out = "cbtrain-metric 1\nrule ";
    out += rule_name(metric.rule);
    out += "\ndim " + std::to_string(metric.dim);
    out += "\nrank " + std::to_string(metric.rank);
    out += "\ntau ";
    append_number(out, metric.temperature);
    out += "\n";
    if (!metric.lambda.empty()) {
        out += "lambda";
        for (float v : metric.lambda) {
            out += ' ';
            append_number(out, v);
        }
        out += "\n";
    }
    const std::size_t dim = static_cast<std::size_t>(metric.dim);
    // The number of rows comes from omega's size, not from rank: 6 entries with dim 3 give two
    // lines. Without the dim > 0 test, at would never advance for dim 0.
    for (std::size_t at = 0; dim > 0 && at < metric.omega.size(); at += dim) {
        out += "omega";
        for (std::size_t j = at; j < at + dim && j < metric.omega.size(); j++) {
            out += ' ';
            append_number(out, metric.omega[j]);
        }
        out += "\n";
    }
    return out;
}

// Each vector would go to the first code vector, whatever its class.
const char* zero_metric(const cbtrain::Metric& metric) {
    const auto zero = [](float v) { return v == 0.0f; };
    // The empty test is needed because all_of is true for an empty range, and a rule without
    // relevances or matrix would be reported as zero. Negative zero compares equal to 0 and counts
    // as zero.
    if (!metric.lambda.empty() && std::all_of(metric.lambda.begin(), metric.lambda.end(), zero))
        return "the relevances are all 0: the metric measures no distance";
    if (!metric.omega.empty() && std::all_of(metric.omega.begin(), metric.omega.end(), zero))
        return "every entry of omega is 0: the metric measures no distance";
    return nullptr;
}

cbtrain::Metric parse_metric(const std::string& text, const char* name) {
    Reader in(text, name);
    cbtrain::Metric m;
    {
        const std::vector<Token> items = in.line("cbtrain-metric");
        in.expect_count(items, 1, "version");
        if (items[1].text != "1")
            in.fail(items[1].column,
                    "version '" + items[1].text + "' of the metric file is not known (1 is read)");
    }
    {
        const std::vector<Token> items = in.line("rule");
        in.expect_count(items, 1, "name");
        if (!rule_from_name(items[1].text, &m.rule))
            in.fail(items[1].column, "unknown rule '" + items[1].text + "'");
    }
    {
        const std::vector<Token> items = in.line("dim");
        in.expect_count(items, 1, "number");
        m.dim =
            in.integer(items[1], 1, std::numeric_limits<int>::max(), "a dimension of 1 or more");
    }
    const bool matrix = m.rule == Algorithm::gmlvq;
    {
        const std::vector<Token> items = in.line("rank");
        in.expect_count(items, 1, "number");
        // The upper bound is the dim just read, so the dim line has to be parsed first. Rules
        // other than gmlvq must still have the line, with 0 in it.
        m.rank =
            matrix ? in.integer(items[1], 1, m.dim,
                                ("a rank from 1 to the dimension " + std::to_string(m.dim)).c_str())
                   : in.integer(items[1], 0, 0, "0 (the rank of a rule without a matrix)");
    }
    {
        const std::vector<Token> items = in.line("tau");
        in.expect_count(items, 1, "number");
        m.temperature = in.number<double>(items[1], "double");
        if (m.temperature < 0)
            in.fail(items[1].column, "the temperature must be 0 or more");
    }
    if (m.rule == Algorithm::grlvq)
        read_row(in, "lambda", m.dim, true, m.lambda);
    for (int r = 0; matrix && r < m.rank; r++)
        read_row(in, "omega", m.dim, false, m.omega);
    // Runs after all rows are in, since a single omega row of zeros is allowed. The fault is
    // placed on the last line read, as the Reader has not moved on yet.
    if (const char* zero = zero_metric(m))
        in.fail(1, zero);
    in.expect_end();
    return m;
}
