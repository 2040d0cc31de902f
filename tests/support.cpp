#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "store/allo_arr.h"

extern char** environ;

namespace {

RunResult run_words(const std::string& program, std::vector<std::string> words,
                    const std::string& dir, const std::string& stdout_path) {
    TempDir io;
    const std::string out_path = stdout_path.empty() ? io / "stdout" : stdout_path;
    const std::string err_path = io / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // posix_spawn has no portable chdir: run through a tiny wrapper when needed.
    std::vector<std::string> wrapped;
    std::vector<char*> wargv;
    if (!dir.empty()) {
        wrapped = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir};
        wrapped.insert(wrapped.end(), words.begin(), words.end());
        for (auto& w : wrapped)
            wargv.push_back(&w[0]);
        wargv.push_back(nullptr);
    }
    pid_t pid;
    const char* path = dir.empty() ? program.c_str() : "/bin/sh";
    char** use = dir.empty() ? argv.data() : wargv.data();
    if (posix_spawn(&pid, path, &actions, nullptr, use, environ) != 0)
        throw std::runtime_error("cannot start " + program);
    posix_spawn_file_actions_destroy(&actions);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    RunResult r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (stdout_path.empty())
        r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    return run_words(program, words, dir, "");
}

RunResult run_program_as(const std::string& program, const std::string& argv0,
                         const std::vector<std::string>& args, const std::string& out_path) {
    std::vector<std::string> words{argv0};
    words.insert(words.end(), args.begin(), args.end());
    return run_words(program, words, "", out_path);
}

std::vector<float*> row_pointers(std::vector<float>& m, int dim) {
    std::vector<float*> p(m.size() / dim + 1);
    for (std::size_t i = 0; i * dim < m.size(); i++)
        p[i] = m.data() + i * dim;
    return p;
}

Rows::Rows(int rows, int cols, const std::vector<float>& values)
    : m(Array_2D<float>(rows, cols, "Rows")) {
    for (int i = 0; i < rows * cols && i < static_cast<int>(values.size()); i++)
        m[i / cols][i % cols] = values[i];
}

Rows::~Rows() {
    Free2d(m);
}

RunResult run_cbtrain(const std::vector<std::string>& args, const std::string& dir) {
    return run_program(CBTRAIN_BINARY, args, dir);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base ? base : "/tmp") + "/cbtest.XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(path_.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string source_path(const std::string& relative) {
    return std::string(CBTRAIN_SOURCE_DIR) + "/" + relative;
}
