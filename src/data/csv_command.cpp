#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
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

// A record's numbers as their own text, one blank after each (the reader then
// gets exactly the floats they were checked to be); never more than the record
// took. out has room for that and 16 bytes of slack.
char* put_numbers(const std::vector<Field>& fields, std::size_t label_col, char* out) {
    for (std::size_t c = 0; c < fields.size(); c++) {
        if (c == label_col)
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

struct CsvShape {
    const char* name;
    std::size_t columns;
    std::size_t label_col;
    long long first_line;
};

// Checks one record (its field count, its label, every number) and returns its
// label's id in labels.
int check_record(const CsvShape& shape, const std::vector<Field>& fields, LabelTable& labels) {
    const char* in = shape.name;
    if (fields.size() != shape.columns)
        cb_fail(255, "ERROR: %s: line %lld: %zu fields, but line %lld has %zu\n", in,
                fields[0].line, fields.size(), shape.first_line, shape.columns);
    const Field& lf = fields[shape.label_col];
    if (lf.b == lf.e)
        cb_fail(255, "ERROR: %s: line %lld, column %zu: missing label\n", in, lf.line,
                shape.label_col + 1);
    const int id = labels.add(lf.b, lf.e, lf.line);
    for (std::size_t c = 0; c < shape.columns; c++) {
        if (c == shape.label_col)
            continue;
        const Field& f = fields[c];
        const char* tb = f.b;
        const char* te = f.e;
        if (f.quoted)
            trim(&tb, &te);
        if (plain_finite(tb, te))
            continue;
        float v;
        if (!numeric_field(f, &tb, &te, &v)) {
            if (tb == te)
                cb_fail(255, "ERROR: %s: line %lld, column %zu: missing value\n", in, f.line,
                        c + 1);
            cb_fail(255, "ERROR: %s: line %lld, column %zu: not a number: %s\n", in, f.line, c + 1,
                    shown(tb, te).c_str());
        }
        if (!std::isfinite(v))
            cb_fail(255, "ERROR: %s: line %lld, column %zu: not a finite number: %s\n", in, f.line,
                    c + 1, shown(tb, te).c_str());
    }
    return id;
}

// The numbers of a line without quotes that was checked, split again where it
// stands, one blank after each, appended to out.
void put_plain_line(char* start, char* end, char delim, std::size_t label_col,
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
        if (c++ == label_col)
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
                     std::vector<int>& record_label, LabelTable& table, ProgressLine& progress) {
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
        while (reader.next(fields)) {
            piece.ids.push_back(check_record(shape, fields, piece.table));
            piece.starts.push_back(reader.record_start());
            // The first piece, on the calling thread, stands for them all.
            if (t == 0 && (piece.ids.size() & 4095) == 0 && progress.active)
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
            record_label.push_back(global[id]);
        starts.insert(starts.end(), piece.starts.begin(), piece.starts.end());
    }
}

}  // namespace

bool column_number(const char* text, long long* n) {
    if (*text == '\0' || std::strspn(text, "0123456789") != std::strlen(text))
        return false;
    *n = std::strlen(text) > 12 ? (1LL << 40) : std::strtoll(text, nullptr, 10);
    return true;
}

int run_csv(const CsvOptions& opt, const char* in, const char* out) {
    const int threads = worker_threads();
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
    refuse_file_clashes({in, new_map ? nullptr : opt.map}, {new_map ? opt.map : nullptr, out});
    Workers team(threads);
    ProgressLine progress;
    progress_start_terminal(progress, "cbdata");
    ProgressScope erase_at_end(progress);

    InputText text(in, kSlack);  // numbers are read and copied 16 bytes at a time
    const std::size_t size = text.size();
    char* b = text.data();
    char* e = b + size;
    if (size >= 3 && std::memcmp(b, "\xEF\xBB\xBF", 3) == 0)
        b += 3;
    const char delim = opt.delim != 0 ? opt.delim : detect_delimiter(in, b, e);
    refuse_nul(in, b, e, delim);
    CsvReader reader(in, b, e, delim, true);
    std::vector<Field> fields;
    if (!reader.next(fields))
        cb_fail(255, "ERROR: %s: no rows\n", in);
    const std::size_t columns = fields.size();
    const long long first_line = fields[0].line;
    if (columns < 2)
        cb_fail(255,
                "ERROR: %s: line %lld: a row needs numbers and a label, this one has one field "
                "(is the delimiter right? see -d)\n",
                in, first_line);

    // The label column, and whether the first row names the columns.
    std::size_t label_col = columns - 1;
    bool header = opt.header == 1;
    long long number = 0;
    if (opt.label != nullptr && column_number(opt.label, &number)) {
        if (number < 1 || number > static_cast<long long>(columns))
            cb_fail(255, "ERROR: %s: line %lld: no column %s, the row has %zu\n", in, first_line,
                    opt.label, columns);
        label_col = static_cast<std::size_t>(number - 1);
    } else if (opt.label != nullptr) {
        header = true;
        std::size_t found = columns;
        for (std::size_t c = 0; c < columns; c++) {
            if (std::string(fields[c].b, fields[c].e) != opt.label)
                continue;
            if (found != columns)
                cb_fail(255, "ERROR: %s: line %lld: columns %zu and %zu are both named %s\n", in,
                        first_line, found + 1, c + 1,
                        shown(opt.label, opt.label + std::strlen(opt.label)).c_str());
            found = c;
        }
        if (found == columns)
            cb_fail(255, "ERROR: %s: line %lld: no column named %s\n", in, first_line,
                    shown(opt.label, opt.label + std::strlen(opt.label)).c_str());
        label_col = found;
    }
    if (opt.header == -1 && !header) {
        // A header names the feature columns: none of them is a number, and one
        // at least is not empty (a column without a name, such as an index
        // column's, is empty).
        bool named = false;
        bool numbers = false;
        for (std::size_t c = 0; c < columns; c++) {
            const char* tb;
            const char* te;
            float v;
            if (c == label_col)
                continue;
            if (numeric_field(fields[c], &tb, &te, &v))
                numbers = true;
            else if (tb != te)
                named = true;
        }
        header = named && !numbers;
    }

    // Records are checked here and written in a second pass once the classes are
    // known: a line without quotes is split again where it stands, the numbers
    // of the others are kept aside.
    const CsvShape shape{in, columns, label_col, first_line};
    std::vector<char*> starts;  // null: the record's numbers are in kept
    std::string kept;
    std::vector<std::size_t> kept_ends;
    std::vector<char> line_text;
    std::vector<int> record_label;
    LabelTable table;
    bool have = !header || reader.next(fields);
    // Where the records start, and their first line.
    char* data_begin = have ? reader.record_start() : e;
    const long long data_line = have ? fields[0].line : reader.line();
    const bool parallel =
        have && threads > 1 && e - data_begin >= (1 << 20) &&
        std::memchr(data_begin, '"', static_cast<std::size_t>(e - data_begin)) == nullptr;
    if (parallel) {
        check_in_pieces(shape, data_begin, e, data_line, delim, threads, team, starts, record_label,
                        table, progress);
        have = false;
    }
    long long rows = static_cast<long long>(starts.size());
    while (have) {
        record_label.push_back(check_record(shape, fields, table));
        if (reader.plain()) {
            starts.push_back(reader.record_start());
        } else {
            starts.push_back(nullptr);
            line_text.resize(static_cast<std::size_t>(reader.offset(reader.record_start())) +
                             kSlack);
            kept.append(line_text.data(), put_numbers(fields, label_col, line_text.data()));
            kept_ends.push_back(kept.size());
        }
        rows++;
        if ((rows & 4095) == 0 && progress.active)
            progress_update(&progress,
                            cbtrain::Progress{"csv", 0, 0, static_cast<long long>(reader.offset(b)),
                                              static_cast<long long>(e - b)});
        have = reader.next(fields);
    }
    const std::vector<std::string>& labels = table.text;
    const std::vector<long long>& label_line = table.line;
    if (rows == 0)
        cb_fail(255, "ERROR: %s: no data rows\n", in);
    if (rows > 2147483647LL)
        cb_fail(255, "ERROR: %s: more than 2147483647 rows\n", in);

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
            cb_fail(
                255, "ERROR: %s: line %lld: label %s is not in %s\n", in, worst_line,
                shown(labels[worst].data(), labels[worst].data() + labels[worst].size()).c_str(),
                opt.map);
    } else {
        const std::vector<int> order = sorted_label_order(labels);
        for (std::size_t k = 0; k < order.size(); k++) {
            class_of[order[k]] = static_cast<int>(k) + 1;
            map.classes.push_back(static_cast<int>(k) + 1);
            map.labels.push_back(labels[order[k]]);
        }
    }
    std::vector<std::string> class_text(labels.size());
    for (std::size_t i = 0; i < labels.size(); i++)
        class_text[i] = std::to_string(class_of[i]) + "\n";

    // The map first: should the data file then fail, the map is the numbering of
    // this very file, and the next run reuses it.
    if (opt.map != nullptr && new_map)
        write_map(opt.map, map);
    Writer w(out);
    append_header(w.buffer(), static_cast<int>(columns - 1));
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
                    put_plain_line(starts[r], e, delim, label_col, scratch[t], piece);
                    piece += class_text[record_label[r]];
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
            put_plain_line(starts[r], e, delim, label_col, line_text, w.buffer());
        } else {
            w.buffer().append(kept, kept_at, kept_ends[kept_record] - kept_at);
            kept_at = kept_ends[kept_record++];
        }
        w.buffer() += class_text[record_label[r]];
        w.flush_if_full();
        if ((r & 4095) == 4095 && progress.active)
            progress_update(&progress, cbtrain::Progress{"write", 0, 0, static_cast<long long>(r),
                                                         static_cast<long long>(starts.size())});
    }
    w.close();
    return 0;
}

}  // namespace cbdata
