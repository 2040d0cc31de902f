// Class names from a map file.
#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "driver/cbeval.h"
#include "store/allo_arr.h"
#include "store/get_data.h"

namespace {

[[noreturn]] void bad_map_line(const char* name, long long line, const char* what) {
    cb_fail(255, "ERROR: %s: line %lld: %s\n", name, line, what);
}

}  // namespace

// Anything map already holds is released first, so it must be either empty or filled by an earlier
// parse. The filled arrays belong to map until free_label_map.
void parse_label_map(const char* name, const char* b, const char* e, LabelMap& map) {
    free_label_map(map);
    long long lines = 0;
    for (const char* p = b; p < e; p++)
        lines += *p == '\n';
    // One more than the newlines, for a last line without one. Blank lines make this an upper
    // bound on the entries.
    lines += 1;
    map.classes = Array_1D<int>(lines, "LabelClasses");
    map.start = Array_1D<long long>(lines + 1, "LabelStart");
    // Unescaping never lengthens a label, so the input size is enough for all the text.
    map.text = Array_1D<char>(e - b + 1, "LabelText");
    long long out = 0;
    long long line = 0;
    for (const char* p = b; p < e;) {
        const char* end = static_cast<const char*>(std::memchr(p, '\n', e - p));
        if (end == nullptr)
            end = e;
        line++;
        const char* le = end;
        if (le > p && le[-1] == '\r')
            le--;  // CRLF line ends
        const char* next = end < e ? end + 1 : e;
        // Blank lines are skipped but still counted, which keeps the line numbers in messages
        // right.
        if (le == p) {
            p = next;
            continue;
        }
        const char* tab = static_cast<const char*>(std::memchr(p, '\t', le - p));
        int cls = 0;
        if (tab == nullptr || !parse_label(p, tab, &cls))
            bad_map_line(name, line, "expected a class number, a tab and a label");
        // Equality fails too, so a class cannot appear twice.
        if (map.count > 0 && cls <= map.classes[map.count - 1])
            bad_map_line(name, line, "classes must be in increasing order");
        map.classes[map.count] = cls;
        map.start[map.count] = out;
        for (const char* q = tab + 1; q < le; q++) {
            char ch = *q;
            if (ch == '\t' || ch == '\r')
                bad_map_line(name, line, "a tab or carriage return in the label must be escaped");
            if (ch == '\\') {
                // A backslash ending the line has no partner; the zero byte sends it to the
                // unknown escape error.
                const char esc = q + 1 < le ? q[1] : '\0';
                if (esc == '\\' || esc == 't' || esc == 'n' || esc == 'r') {
                    ch = esc == '\\' ? '\\' : esc == 't' ? '\t' : esc == 'n' ? '\n' : '\r';
                    q++;
                } else {
                    cb_fail(255,
                            "ERROR: %s: line %lld: column %lld: unknown escape in the label "
                            "(\\\\, \\t, \\n and \\r are known)\n",
                            name, line, static_cast<long long>(q - p) + 1);
                }
            }
            map.text[out++] = ch;
        }
        map.count++;
        p = next;
    }
    // The closing offset gives the last label its length. Labels "cat" and "dog" give starts 0, 3,
    // 6.
    map.start[map.count] = out;
}

void read_label_map(const char* name, LabelMap& map) {
    std::FILE* fp = std::fopen(name, "rb");
    if (fp == nullptr)
        cb_fail(255, "open %s failed!\n", name);
    Text buf;
    buf.name = "LabelFile";
    char chunk[65536];
    std::size_t got;
    try {
        // A throw while appending must still close the file and free the buffer, hence the catch
        // that rethrows.
        while ((got = std::fread(chunk, 1, sizeof chunk, fp)) > 0)
            text_append(buf, chunk, got);
    } catch (...) {
        std::fclose(fp);
        text_free(buf);
        throw;
    }
    // The error flag has to be read before fclose, after which fp is no longer valid.
    const bool failed = std::ferror(fp) != 0;
    std::fclose(fp);
    if (failed) {
        text_free(buf);
        cb_fail(255, "open %s failed!\n", name);
    }
    try {
        parse_label_map(name, buf.data, buf.data + buf.size, map);
    } catch (...) {
        text_free(buf);
        throw;
    }
    text_free(buf);
}

void free_label_map(LabelMap& map) {
    Free1d(map.classes);
    Free1d(map.start);
    Free1d(map.text);
    // Resetting the count and pointers leaves no reference to the released arrays, so the map can
    // be filled again.
    map = LabelMap{};
}

// The view points into map.text and is valid only until the map is freed or parsed again. When the
// class is not found, label stays untouched.
bool find_label(const LabelMap& map, int cls, std::string_view* label) {
    const int i = class_index(map.classes, map.count, cls);
    if (i < 0)
        return false;
    *label = std::string_view(map.text + map.start[i],
                              static_cast<std::size_t>(map.start[i + 1] - map.start[i]));
    return true;
}
