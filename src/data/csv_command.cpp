#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/threads.h"
#include "data/commands.h"
#include "data/csv_read.h"
#include "data/data_files.h"
#include "driver/progress.h"
#include "store/file_clash.h"
#include "store/get_data.h"
#include "store/label_map.h"

namespace cbdata {
namespace {

void write_map(const char* name, const LabelMap& map) {
    Writer w(name);
    w.buffer() = label_map_text(map);
    w.close();
}

// Labels that are all integers sort by value (text breaks a tie: "1" and "01"
// stay two labels), any others byte by byte.
bool integer_text(const std::string& s, long long* v) {
    std::size_t i = s[0] == '+' || s[0] == '-' ? 1 : 0;
    if (i == s.size() || s.size() - i > 18)
        return false;
    for (std::size_t j = i; j < s.size(); j++)
        if (s[j] < '0' || s[j] > '9')
            return false;
    *v = std::strtoll(s.c_str(), nullptr, 10);
    return true;
}

std::vector<int> sorted_label_order(const std::vector<std::string>& labels) {
    std::vector<int> order(labels.size());
    for (std::size_t i = 0; i < order.size(); i++)
        order[i] = static_cast<int>(i);
    std::vector<long long> value(labels.size());
    bool integers = true;
    for (std::size_t i = 0; i < labels.size() && integers; i++)
        integers = integer_text(labels[i], &value[i]);
    if (integers)
        std::sort(order.begin(), order.end(), [&](int a, int b) {
            return value[a] != value[b] ? value[a] < value[b] : labels[a] < labels[b];
        });
    else
        std::sort(order.begin(), order.end(), [&](int a, int b) { return labels[a] < labels[b]; });
    return order;
}

// The tokens that stand for a missing value, as R, pandas and spreadsheets
// write them (an empty field too).
bool missing_token(const char* b, const char* e) {
    static const char* const kTokens[] = {"NA", "NaN", "nan", "N/A", "NULL", "null", "?"};
    const std::size_t n = static_cast<std::size_t>(e - b);
    if (n == 0)
        return true;
    for (const char* t : kTokens)
        if (std::strlen(t) == n && std::memcmp(t, b, n) == 0)
            return true;
    return false;
}

// pandas' name for a column read without a name: "Unnamed: 3", and "Unnamed:
// 0.1" for a second of the same name.
bool pandas_unnamed(const std::string& name) {
    static const char kPrefix[] = "Unnamed: ";
    const std::size_t n = sizeof kPrefix - 1;
    if (name.compare(0, n, kPrefix) != 0 || name.size() == n)
        return false;
    bool digit = false, point = false;
    for (std::size_t i = n; i < name.size(); i++) {
        if (name[i] >= '0' && name[i] <= '9')
            digit = true;
        else if (name[i] == '.' && digit && !point) {
            point = true;
            digit = false;
        } else
            return false;
    }
    return digit;
}

// What a column becomes.
enum Role : char { kFeature, kLabel, kLeftOut, kIndex };

// A record's numbers as their own text, one blank after each (the reader then
// gets exactly the floats they were checked to be); never more than the record
// took. out has room for that and 16 bytes of slack.
char* put_numbers(const std::vector<Field>& fields, const std::vector<char>& role, char* out) {
    for (std::size_t c = 0; c < fields.size(); c++) {
        if (role[c] != kFeature)
            continue;
        const char* tb = fields[c].b;
        const char* te = fields[c].e;
        trim(&tb, &te);  // as it was checked
        copy_token(out, tb, te - tb);
        out += te - tb;
        *out++ = ' ';
    }
    return out;
}

// The labels of a file (or of a piece of it) in order of first appearance.
struct LabelTable {
    std::vector<std::string> text;
    std::vector<long long> line;  // where each is first seen
    std::unordered_map<std::string, int> id;
    std::string last;
    int last_id = -1;

    int add(const char* b, const char* e, long long at) {
        // Runs of one label are common: no lookup for them.
        if (last_id >= 0 && static_cast<std::size_t>(e - b) == last.size() &&
            std::memcmp(b, last.data(), last.size()) == 0)
            return last_id;
        last.assign(b, e);
        const auto ins = id.emplace(last, static_cast<int>(text.size()));
        if (ins.second) {
            text.push_back(last);
            line.push_back(at);
        }
        return last_id = ins.first->second;
    }
};

// The first column when it may hold row names or numbers: its values are
// gathered as the records are checked, and decide at the end.
struct IndexColumn {
    bool candidate = false;
    bool distinct = true;
    bool integers = true;                             // every value an integer
    bool numbers = true;                              // every value a finite number
    bool missing = false;                             // a missing token among them
    std::unordered_map<std::string, long long> seen;  // value: its line
    long long bad_line = 0;                           // the first value that is no number
    std::string bad;

    void add(const Field& f) {
        const char* tb = f.b;
        const char* te = f.e;
        trim(&tb, &te);
        if (missing_token(tb, te))
            missing = true;
        long long v;
        const std::string text(tb, te);
        if (!whole_integer(text.c_str(), -(1LL << 62), 1LL << 62, &v))
            integers = false;
        float x;
        if (numbers && !(tb < te && parse_float(tb, te, &x) && std::isfinite(x))) {
            numbers = false;
            bad_line = f.line;
            bad = text;
        }
        if (distinct && !seen.emplace(text, f.line).second)
            distinct = false;
    }
    // Row names (distinct texts) or row numbers (distinct integers).
    bool holds_row_names() const {
        return candidate && distinct && !missing && (integers || !numbers);
    }
};

struct CsvShape {
    const char* name;
    std::size_t columns;
    std::vector<char> role;
    std::size_t label_col;                  // columns: none
    long long first_line;                   // of the first record
    long long data_line;                    // of the first record of data
    bool header;                            // the first record names the columns
    const std::vector<std::string>* names;  // the header's, or empty
    bool drop_rows;
    bool short_header;  // a header one field short: the first record set the count
};

// How a column is named for --drop: its name when it can be written there,
// else its number.
std::string drop_spelling(const CsvShape& shape, std::size_t c) {
    if (c < shape.names->size()) {
        const std::string& n = (*shape.names)[c];
        long long number;
        if (!n.empty() && n.find(',') == std::string::npos && !column_number(n.c_str(), &number) &&
            n.find_first_of(" \t\n\r\"'\\") == std::string::npos)
            return n;
    }
    return std::to_string(c + 1);
}

// The hint of a first record that fails as data: a title line, say, as
// scikit-learn's own CSV files begin with.
std::string first_line_hint(const CsvShape& shape, long long line) {
    if (shape.header && line == shape.first_line)
        return line == 1 ? " (if line 1 is neither a header nor data, --skip 1 skips it)"
                         : " (if line " + std::to_string(line) +
                               " is neither a header nor data, --skip " + std::to_string(line) +
                               " skips the lines up to it)";
    if (shape.header || line != shape.data_line)
        return "";
    return line == 1 ? " (if line 1 is not data, --skip 1 skips it)"
                     : " (if line " + std::to_string(line) + " is not data, --skip " +
                           std::to_string(line) + " skips the lines up to it)";
}

[[noreturn]] void not_a_number(const CsvShape& shape, long long line, std::size_t c,
                               const std::string& token, const char* what) {
    cb_fail(255, "ERROR: %s: line %lld, column %zu: %s: %s; --drop %s leaves the column out%s\n",
            shape.name, line, c + 1, what, shown(token).c_str(), drop_spelling(shape, c).c_str(),
            first_line_hint(shape, line).c_str());
}

[[noreturn]] void missing_value(const CsvShape& shape, const Field& f, std::size_t c,
                                const char* what) {
    const char* tb = f.b;
    const char* te = f.e;
    trim(&tb, &te);
    cb_fail(255,
            "ERROR: %s: line %lld, column %zu: missing %s %s; --missing drop-rows leaves such "
            "rows out\n",
            shape.name, f.line, c + 1, what, tb == te ? "(an empty field)" : shown(tb, te).c_str());
}

constexpr int kDropped = -1;

// Checks one record (its field count, its label, every number) and returns its
// label's id in labels (0 without a label column), or kDropped for a row with a
// missing value left out.
// second: the record is the first after the one that set the field count.
int check_record(const CsvShape& shape, const std::vector<Field>& fields, LabelTable& labels,
                 IndexColumn* index, bool second) {
    const char* in = shape.name;
    if (fields.size() != shape.columns)
        cb_fail(255, "ERROR: %s: line %lld: %zu fields, but line %lld has %zu%s\n", in,
                fields[0].line, fields.size(),
                shape.short_header ? shape.data_line : shape.first_line, shape.columns,
                second ? first_line_hint(shape, shape.first_line).c_str() : "");
    bool dropped = false;
    for (std::size_t c = 0; c < shape.columns; c++) {
        if (shape.role[c] != kFeature)
            continue;
        const Field& f = fields[c];
        const char* tb = f.b;
        const char* te = f.e;
        if (f.quoted)
            trim(&tb, &te);
        if (plain_finite(tb, te))
            continue;
        float v;
        const bool number = numeric_field(f, &tb, &te, &v);
        if (!number || !std::isfinite(v)) {
            if (missing_token(tb, te)) {
                if (!shape.drop_rows)
                    missing_value(shape, f, c, "value");
                dropped = true;
                continue;
            }
            not_a_number(shape, f.line, c, std::string(tb, te),
                         number ? "not a finite number" : "not a number");
        }
    }
    if (index != nullptr)
        index->add(fields[0]);
    int id = 0;
    if (shape.label_col < shape.columns) {
        const Field& lf = fields[shape.label_col];
        // A quoted "NA" is a label like any other.
        if (lf.b == lf.e || (!lf.quoted && missing_token(lf.b, lf.e))) {
            if (!shape.drop_rows)
                missing_value(shape, lf, shape.label_col, "label");
            return kDropped;
        }
        if (dropped)
            return kDropped;
        id = labels.add(lf.b, lf.e, lf.line);
    }
    return dropped ? kDropped : id;
}

// The numbers of a line without quotes that was checked, split again where it
// stands, one blank after each, appended to out.
void put_plain_line(char* start, char* end, char delim, const std::vector<char>& role,
                    std::vector<char>& scratch, std::string& out) {
    CsvReader again("", start, end, delim, false);
    const char* nl =
        static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)));
    const std::size_t length = static_cast<std::size_t>((nl != nullptr ? nl : end) - start);
    if (scratch.size() < length + kSlack)
        scratch.resize(length + kSlack);
    char* to = scratch.data();
    std::size_t c = 0;
    again.each_plain_field([&](const char* tb, const char* te) {
        if (role[c++] != kFeature)
            return;
        trim(&tb, &te);  // as it was checked
        copy_token(to, tb, te - tb);
        to += te - tb;
        *to++ = ' ';
    });
    out.append(scratch.data(), to);
}

// The records of [b, e), a text without quotes starting at line `line`, checked
// in pieces side by side, each piece a run of whole lines. The result is the
// serial pass's: record starts and label ids in file order, labels in order of
// first appearance, and the error of the first bad record.
void check_in_pieces(const CsvShape& shape, char* b, char* e, long long line, char delim,
                     int threads, Workers& team, std::vector<char*>& starts,
                     std::vector<int>& record_label, LabelTable& table, long long& dropped,
                     ProgressLine& progress) {
    std::vector<char*> cut(static_cast<std::size_t>(threads) + 1, e);
    cut[0] = b;
    for (int t = 1; t < threads; t++) {
        char* at = b + (e - b) * t / threads;
        at = at < cut[t - 1] ? cut[t - 1] : at;
        char* nl = static_cast<char*>(std::memchr(at, '\n', static_cast<std::size_t>(e - at)));
        cut[t] = nl != nullptr ? nl + 1 : e;
    }
    struct Piece {
        long long lines = 0;  // line ends in the piece
        long long dropped = 0;
        std::vector<char*> starts;
        std::vector<int> ids;
        LabelTable table;
    };
    std::vector<Piece> pieces(static_cast<std::size_t>(threads));
    auto count = [&](int t) { pieces[t].lines = std::count(cut[t], cut[t + 1], '\n'); };
    team.run(threads, count);
    std::vector<long long> first_line(static_cast<std::size_t>(threads), line);
    for (int t = 1; t < threads; t++)
        first_line[t] = first_line[t - 1] + pieces[t - 1].lines;
    auto check = [&](int t) {
        Piece& piece = pieces[t];
        CsvReader reader(shape.name, cut[t], cut[t + 1], delim, false, first_line[t]);
        std::vector<Field> fields;
        long long records = 0;  // kept so far
        while (reader.next(fields)) {
            const int id =
                check_record(shape, fields, piece.table, nullptr,
                             t == 0 && records + piece.dropped == (shape.header ? 0 : 1));
            if (id == kDropped) {
                piece.dropped++;
                continue;
            }
            piece.ids.push_back(id);
            piece.starts.push_back(reader.record_start());
            // The first piece, on the calling thread, stands for them all.
            if (t == 0 && (++records & 4095) == 0 && progress.active)
                progress_update(
                    &progress,
                    cbtrain::Progress{"csv", 0, 0, static_cast<long long>(reader.offset(b)),
                                      static_cast<long long>(cut[1] - b)});
        }
    };
    // The first bad record's error: that of the lowest piece that failed.
    team.run(threads, check);
    for (Piece& piece : pieces) {
        std::vector<int> global(piece.table.text.size());
        for (std::size_t i = 0; i < global.size(); i++) {
            const std::string& label = piece.table.text[i];
            global[i] = table.add(label.data(), label.data() + label.size(), piece.table.line[i]);
        }
        for (int id : piece.ids)
            record_label.push_back(shape.label_col < shape.columns ? global[id] : 0);
        starts.insert(starts.end(), piece.starts.begin(), piece.starts.end());
        dropped += piece.dropped;
    }
}

// A column named by --label or --drop: a 1-based number, or a name in the
// header (which then must be there).
std::size_t find_column(const char* in, const std::vector<Field>& fields, long long line,
                        const std::string& spec, bool* named) {
    long long number = 0;
    const std::size_t columns = fields.size();
    if (column_number(spec.c_str(), &number)) {
        if (number < 1 || number > static_cast<long long>(columns))
            cb_fail(255, "ERROR: %s: line %lld: no column %s, the row has %zu\n", in, line,
                    spec.c_str(), columns);
        *named = false;
        return static_cast<std::size_t>(number - 1);
    }
    *named = true;
    std::size_t found = columns;
    for (std::size_t c = 0; c < columns; c++) {
        if (std::string(fields[c].b, fields[c].e) != spec)
            continue;
        if (found != columns)
            cb_fail(255, "ERROR: %s: line %lld: columns %zu and %zu are both named %s\n", in, line,
                    found + 1, c + 1, shown(spec).c_str());
        found = c;
    }
    if (found == columns)
        cb_fail(255, "ERROR: %s: line %lld: no column named %s\n", in, line, shown(spec).c_str());
    return found;
}

// The --drop list: comma-separated names or numbers.
std::vector<std::string> drop_list(const char* text) {
    std::vector<std::string> items;
    if (text == nullptr)
        return items;
    std::string item;
    for (const char* p = text;; p++) {
        if (*p == ',' || *p == '\0') {
            items.push_back(item);
            item.clear();
            if (*p == '\0')
                break;
        } else {
            item += *p;
        }
    }
    return items;
}

// The first line after skip lines (and after a byte-order mark).
char* after_lines(char* b, char* e, long long skip) {
    for (long long i = 0; i < skip && b < e; i++) {
        char* nl = static_cast<char*>(std::memchr(b, '\n', static_cast<std::size_t>(e - b)));
        b = nl != nullptr ? nl + 1 : e;
    }
    return b;
}

void write_features(const char* name, const std::vector<std::string>& names) {
    Writer w(name);
    for (const std::string& n : names) {
        w.buffer() += escaped_label(n);
        w.buffer() += '\n';
    }
    w.close();
}

}  // namespace

bool column_number(const char* text, long long* n) {
    if (*text == '\0' || std::strspn(text, "0123456789") != std::strlen(text))
        return false;
    *n = std::strlen(text) > 12 ? (1LL << 40) : std::strtoll(text, nullptr, 10);
    return true;
}

int run_csv(const CsvOptions& opt, const char* in_file, const char* out) {
    const int threads = worker_threads();
    const char* in = input_name(in_file);
    // An existing map is read, a missing one written.
    bool new_map = true;
    if (opt.map != nullptr) {
        std::FILE* fp = std::fopen(opt.map, "rb");
        if (fp != nullptr) {
            std::fclose(fp);
            new_map = false;
        } else if (errno != ENOENT) {
            cb_fail(255, "open %s failed!\n", opt.map);
        }
    }
    refuse_file_clashes({in_file, new_map ? nullptr : opt.map},
                        {new_map ? opt.map : nullptr, opt.features, out});
    Workers team(threads);
    ProgressLine progress;
    progress_start_terminal(progress, "cbdata");
    ProgressScope erase_at_end(progress);

    InputText text(in_file, kSlack);  // numbers are read and copied 16 bytes at a time
    const std::size_t size = text.size();
    char* b = text.data();
    char* e = b + size;
    if (size >= 3 && std::memcmp(b, "\xEF\xBB\xBF", 3) == 0)
        b += 3;
    b = after_lines(b, e, opt.skip);
    const long long line_one = opt.skip + 1;
    if (std::all_of(b, e, is_space))
        cb_fail(255, "ERROR: %s: no rows\n", in);
    // A file of one column has no delimiter to find, which is fine without labels.
    const char delim =
        opt.delim != 0 ? opt.delim : detect_delimiter(in, b, e, line_one, opt.no_label ? ',' : 0);
    refuse_nul(in, b, e, delim, line_one);
    CsvReader reader(in, b, e, delim, true, line_one);
    std::vector<Field> fields;
    if (!reader.next(fields))
        cb_fail(255, "ERROR: %s: no rows\n", in);
    // R's write.table names every column but the row names': a header of names
    // one field short of the records below it (R's read.table reads it so).
    const bool short_header = opt.header != 0 && reader.peek_fields() == fields.size() + 1 &&
                              std::none_of(fields.begin(), fields.end(), [](const Field& f) {
                                  const char* tb;
                                  const char* te;
                                  float v;
                                  return numeric_field(f, &tb, &te, &v);
                              });
    if (short_header)
        fields.insert(fields.begin(), Field{fields[0].b, fields[0].b, fields[0].line, false});
    const std::size_t columns = fields.size();
    const long long first_line = fields[0].line;
    if (columns < 2 && !opt.no_label)
        cb_fail(255,
                "ERROR: %s: line %lld: a row needs numbers and a label, this one has one field "
                "(is the delimiter right? see -d)\n",
                in, first_line);

    // The label column, and whether the first row names the columns.
    std::vector<char> role(columns, kFeature);
    std::size_t label_col = opt.no_label ? columns : columns - 1;
    bool header = opt.header == 1;
    bool named = false;
    if (opt.label != nullptr) {
        label_col = find_column(in, fields, first_line, opt.label, &named);
        header = header || named;
    }
    if (label_col < columns)
        role[label_col] = kLabel;
    for (const std::string& spec : drop_list(opt.drop)) {
        const std::size_t c = find_column(in, fields, first_line, spec, &named);
        header = header || named;
        if (c == label_col)
            cb_fail(255, "ERROR: %s: line %lld: --drop %s names the label column\n", in, first_line,
                    spec.c_str());
        role[c] = kLeftOut;
    }
    if (opt.header == -1 && !header) {
        // A header names the feature columns: none of them is a number, and one
        // at least is not empty (a column without a name, such as an index
        // column's, is empty).
        bool any_named = false;
        bool numbers = false;
        for (std::size_t c = 0; c < columns; c++) {
            const char* tb;
            const char* te;
            float v;
            if (role[c] != kFeature)
                continue;
            if (numeric_field(fields[c], &tb, &te, &v))
                numbers = true;
            else if (tb != te)
                any_named = true;
        }
        header = any_named && !numbers;
    }
    std::vector<std::string> names;
    if (header)
        for (const Field& f : fields)
            names.emplace_back(f.b, f.e);
    if (opt.features != nullptr && !header)
        cb_fail(255, "ERROR: %s: line %lld: --features needs a header row naming the columns\n", in,
                first_line);

    // R's write.csv and pandas' to_csv put the row names or numbers first, under
    // an empty name (pandas reads it back as "Unnamed: 0").
    IndexColumn index;
    index.candidate = header && !opt.keep_index && columns > 1 && role[0] == kFeature &&
                      (names[0].empty() || names[0] == "Unnamed: 0");
    if (index.candidate)
        role[0] = kIndex;
    // pandas names a column without a name "Unnamed: N" when it reads one back:
    // the index of an earlier to_csv, read without index_col and written again,
    // comes after the new one. Such a column of row numbers is refused, never a
    // silent feature.
    std::vector<std::pair<std::size_t, IndexColumn>> unnamed;
    for (std::size_t c = 1; header && !opt.keep_index && c < columns; c++)
        if (role[c] == kFeature && pandas_unnamed(names[c])) {
            unnamed.emplace_back(c, IndexColumn{});
            unnamed.back().second.candidate = true;
        }

    // Records are checked here and written in a second pass once the classes are
    // known: a line without quotes is split again where it stands, the numbers
    // of the others are kept aside (an index column's apart, until it is known
    // to be one).
    std::vector<char*> starts;  // null: the record's numbers are in kept
    std::string kept;
    std::vector<std::size_t> kept_ends;
    std::vector<std::string> kept_index;  // the index field of each kept record
    std::vector<char> line_text;
    std::vector<int> record_label;
    LabelTable table;
    bool have = !header || reader.next(fields);
    // Where the records start, and their first line.
    char* data_begin = have ? reader.record_start() : e;
    const long long data_line = have ? fields[0].line : reader.line();
    const CsvShape data_shape{in,          columns,    role,
                              label_col,   first_line, data_line,
                              header,      &names,     opt.missing_drop_rows,
                              short_header};
    const bool parallel =
        have && threads > 1 && !index.candidate && unnamed.empty() && e - data_begin >= (1 << 20) &&
        std::memchr(data_begin, '"', static_cast<std::size_t>(e - data_begin)) == nullptr;
    long long dropped = 0;
    if (parallel) {
        check_in_pieces(data_shape, data_begin, e, data_line, delim, threads, team, starts,
                        record_label, table, dropped, progress);
        have = false;
    }
    long long rows = static_cast<long long>(starts.size());
    while (have) {
        const int id = check_record(data_shape, fields, table, index.candidate ? &index : nullptr,
                                    rows + dropped == (header ? 0 : 1));
        for (auto& u : unnamed)
            u.second.add(fields[u.first]);
        if (id == kDropped) {
            dropped++;
        } else {
            record_label.push_back(id);
            if (reader.plain()) {
                starts.push_back(reader.record_start());
            } else {
                starts.push_back(nullptr);
                line_text.resize(static_cast<std::size_t>(reader.offset(reader.record_start())) +
                                 kSlack);
                kept.append(line_text.data(), put_numbers(fields, role, line_text.data()));
                kept_ends.push_back(kept.size());
                if (index.candidate) {
                    const char* tb = fields[0].b;
                    const char* te = fields[0].e;
                    trim(&tb, &te);
                    kept_index.emplace_back(tb, te);  // in case it is a feature after all
                }
            }
            rows++;
        }
        if (((rows + dropped) & 4095) == 0 && progress.active)
            progress_update(&progress,
                            cbtrain::Progress{"csv", 0, 0, static_cast<long long>(reader.offset(b)),
                                              static_cast<long long>(e - b)});
        have = reader.next(fields);
    }

    // The first column, when it might be an index: left out when it holds row
    // names or numbers, else a feature like any other.
    if (index.candidate) {
        if (!index.holds_row_names()) {
            if (index.missing || !index.numbers) {
                CsvShape kept_shape = data_shape;
                kept_shape.role[0] = kFeature;
                if (!index.numbers && !index.missing)
                    not_a_number(kept_shape, index.bad_line, 0, index.bad, "not a number");
                cb_fail(255,
                        "ERROR: %s: column 1: a missing value in a column without a name; "
                        "--drop 1 leaves it out\n",
                        in);
            }
            role[0] = kFeature;
        }
    }
    const bool index_kept = index.candidate && role[0] == kFeature;
    for (const auto& u : unnamed)
        if (u.second.holds_row_names() && u.second.integers)
            cb_fail(255,
                    "ERROR: %s: column %zu (%s) holds row numbers, as pandas writes an index it "
                    "read back without index_col; --drop %zu leaves it out, --keep-index keeps "
                    "it\n",
                    in, u.first + 1, shown(names[u.first]).c_str(), u.first + 1);

    const std::vector<std::string>& labels = table.text;
    const std::vector<long long>& label_line = table.line;
    if (rows == 0)
        cb_fail(255, "ERROR: %s: no data rows\n", in);
    if (rows > 2147483647LL)
        cb_fail(255, "ERROR: %s: more than 2147483647 rows\n", in);
    int dim = 0;
    std::vector<std::string> feature_names;
    for (std::size_t c = 0; c < columns; c++)
        if (role[c] == kFeature) {
            dim++;
            if (header)
                feature_names.push_back(names[c]);
        }
    if (dim == 0)
        cb_fail(255, "ERROR: %s: line %lld: no feature columns are left\n", in, first_line);
    if (index.candidate && !index_kept)
        std::fprintf(stderr,
                     "cbdata csv: column 1 (%s) holds row names or numbers: left out "
                     "(--keep-index keeps it)\n",
                     names[0].empty() ? "without a name" : shown(names[0]).c_str());
    if (dropped > 0)
        std::fprintf(stderr, "cbdata csv: %lld rows with missing values left out\n", dropped);

    // Class numbers: from an existing map, or 1..K in the labels' sorted order.
    std::vector<int> class_of(labels.size());
    LabelMap map;
    if (!new_map) {
        map = read_label_map(opt.map, 1);
        std::unordered_map<std::string, int> known;
        for (std::size_t i = 0; i < map.labels.size(); i++)
            known.emplace(map.labels[i], map.classes[i]);
        long long worst_line = -1;
        std::size_t worst = 0;
        for (std::size_t i = 0; i < labels.size(); i++) {
            const auto it = known.find(labels[i]);
            if (it != known.end())
                class_of[i] = it->second;
            else if (worst_line < 0 || label_line[i] < worst_line)
                worst_line = label_line[i], worst = i;
        }
        if (worst_line >= 0)
            cb_fail(255, "ERROR: %s: line %lld: label %s is not in %s\n", in, worst_line,
                    shown(labels[worst]).c_str(), opt.map);
    } else {
        const std::vector<int> order = sorted_label_order(labels);
        for (std::size_t k = 0; k < order.size(); k++) {
            class_of[order[k]] = static_cast<int>(k) + 1;
            map.classes.push_back(static_cast<int>(k) + 1);
            map.labels.push_back(labels[order[k]]);
        }
    }
    // Each record ends with its class, or (unlabelled) the blank after its last
    // number becomes the line end.
    const bool labelled = label_col < columns;
    std::vector<std::string> class_text(labelled ? labels.size() : 1);
    for (std::size_t i = 0; labelled && i < labels.size(); i++)
        class_text[i] = std::to_string(class_of[i]) + "\n";
    auto end_record = [&](std::string& to, int id) {
        if (labelled)
            to += class_text[id];
        else
            to.back() = '\n';
    };

    // The map first: should the data file then fail, the map is the numbering of
    // this very file, and the next run reuses it.
    if (opt.map != nullptr && new_map)
        write_map(opt.map, map);
    if (opt.features != nullptr)
        write_features(opt.features, feature_names);
    Writer w(out);
    append_header(w.buffer(), dim);
    std::size_t kept_at = 0;
    std::size_t kept_record = 0;
    if (parallel) {
        // Batches of records formatted side by side, written in order.
        const std::size_t batch = 4096 * static_cast<std::size_t>(threads);
        std::vector<std::string> parts(static_cast<std::size_t>(threads));
        std::vector<std::vector<char>> scratch(static_cast<std::size_t>(threads));
        for (std::size_t first = 0; first < starts.size(); first += batch) {
            const std::size_t last = std::min(starts.size(), first + batch);
            auto part = [&](int t) {
                const std::size_t n = last - first;
                std::string& piece = parts[t];
                piece.clear();
                for (std::size_t r = first + n * t / threads; r < first + n * (t + 1) / threads;
                     r++) {
                    put_plain_line(starts[r], e, delim, role, scratch[t], piece);
                    end_record(piece, record_label[r]);
                }
            };
            team.run(threads, part);
            for (const std::string& piece : parts) {
                w.buffer() += piece;
                w.flush_if_full();
            }
            if (progress.active)
                progress_update(&progress,
                                cbtrain::Progress{"write", 0, 0, static_cast<long long>(last),
                                                  static_cast<long long>(starts.size())});
        }
        starts.clear();
    }
    for (std::size_t r = 0; r < starts.size(); r++) {
        if (starts[r] != nullptr) {
            put_plain_line(starts[r], e, delim, role, line_text, w.buffer());
        } else {
            if (index_kept) {
                w.buffer() += kept_index[kept_record];
                w.buffer() += ' ';
            }
            w.buffer().append(kept, kept_at, kept_ends[kept_record] - kept_at);
            kept_at = kept_ends[kept_record++];
        }
        end_record(w.buffer(), record_label[r]);
        w.flush_if_full();
        if ((r & 4095) == 4095 && progress.active)
            progress_update(&progress, cbtrain::Progress{"write", 0, 0, static_cast<long long>(r),
                                                         static_cast<long long>(starts.size())});
    }
    w.close();
    return 0;
}

}  // namespace cbdata
