#include "store/file_clash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <tuple>

#include "base/error.h"

namespace {

// Where a name leads: an existing regular file (dev, ino), a file to be created
// (the directory's dev and ino and the name in it), or nothing that can clash.
struct Place {
    bool clashes = false;
    bool existing = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string last;  // a file to be created: its name in the directory
};

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string last_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Place place_of(const char* name, bool output) {
    Place p;
    if (name == nullptr || std::string(name) == "-" || *name == '\0')
        return p;
    struct stat st {};
    if (stat(name, &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            p.clashes = p.existing = true;
            p.dev = st.st_dev;
            p.ino = st.st_ino;
        }
        return p;
    }
    if (errno != ENOENT || !output)
        return p;
    // A dangling link creates its target: follow the chain to the missing name.
    std::string path = name;
    for (int hops = 0; hops < 40; hops++) {
        struct stat lst {};
        if (lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode))
            break;
        std::string target(static_cast<std::size_t>(lst.st_size > 0 ? lst.st_size : 4096) + 1,
                           '\0');
        const ssize_t n = readlink(path.c_str(), &target[0], target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
            return p;
        target.resize(static_cast<std::size_t>(n));
        path = target[0] == '/' ? target : directory_of(path) + "/" + target;
    }
    struct stat dir {};
    const std::string last = last_of(path);
    if (last.empty() || last == "." || last == ".." || stat(directory_of(path).c_str(), &dir) != 0)
        return p;
    p.clashes = true;
    p.dev = dir.st_dev;
    p.ino = dir.st_ino;
    p.last = last;
    return p;
}

using Key = std::tuple<bool, dev_t, ino_t, std::string>;

Key key_of(const Place& p) {
    return Key{p.existing, p.dev, p.ino, p.last};
}

}  // namespace

void refuse_file_clashes(const std::vector<const char*>& inputs,
                         const std::vector<const char*>& outputs) {
    // Each place with the first name that reached it (a split may write
    // thousands of files: no pairwise comparison).
    std::map<Key, const char*> inputs_at;
    for (const char* name : inputs) {
        const Place p = place_of(name, false);
        if (p.clashes)
            inputs_at.emplace(key_of(p), name);
    }
    std::map<Key, const char*> outputs_at;
    for (const char* name : outputs) {
        const Place p = place_of(name, true);
        if (!p.clashes)
            continue;
        const Key key = key_of(p);
        const auto in = inputs_at.find(key);
        if (in != inputs_at.end())
            cb_fail(255, "ERROR: output %s is the same file as input %s\n", name, in->second);
        const auto out = outputs_at.emplace(key, name);
        if (!out.second)
            cb_fail(255, "ERROR: outputs %s and %s are the same file\n", out.first->second, name);
    }
}
