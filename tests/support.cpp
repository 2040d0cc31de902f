/*
 * Starts programs for the tests in three ways and collects what they write, next to small helpers
 * for files, directories and rows of vectors. run_words spawns a program and waits for it;
 * start_child forks, so that a hook can run in the child before the program does, and finish_child
 * must later collect it; run_on_terminal gives the program a pseudo-terminal. The first two send
 * output to files rather than pipes, so a parent that waits before reading cannot block a child
 * that writes a lot.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    // Holds the captured output until the return, so both files are read before the directory
    // goes.
    TempDir io;
    const std::string out_path = stdout_path.empty() ? io / "stdout" : stdout_path;
    const std::string err_path = io / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that reads standard input meets its end at once instead of waiting on the test's
    // own.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv;
    // The pointers lead into words, which must not change until the spawn; it is taken by value
    // because argv needs writable characters.
    for (auto& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // posix_spawn has no portable chdir: run through a tiny wrapper when needed.
    std::vector<std::string> wrapped;
    std::vector<char*> wargv;
    if (!dir.empty()) {
        // dir becomes $0 and the words become "$@", so spaces and quotes in them need no escaping.
        // exec puts the program in the shell's place, so the pid and status are the program's own;
        // if cd fails, the shell's status comes back instead.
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
    // A death by signal is folded into the status as shells do: signal 9 gives 137.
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

// The file executed and the argv[0] it sees may differ here. That works because dir is empty: the
// shell wrapper would execute argv0 itself. With a non-empty out_path the output stays in that
// file and the result's out is not filled.
RunResult run_program_as(const std::string& program, const std::string& argv0,
                         const std::vector<std::string>& args, const std::string& out_path) {
    std::vector<std::string> words{argv0};
    words.insert(words.end(), args.begin(), args.end());
    return run_words(program, words, "", out_path);
}

// For whole rows the result ends with one extra null pointer: 6 values with dim 3 give two rows
// and three pointers. The pointers lead into m, so resizing m invalidates them.
std::vector<float*> row_pointers(std::vector<float>& m, int dim) {
    std::vector<float*> p(m.size() / dim + 1);
    for (std::size_t i = 0; i * dim < m.size(); i++)
        p[i] = m.data() + i * dim;
    return p;
}

Rows::Rows(int rows, int cols, const std::vector<float>& values)
    : m(Array_2D<float>(rows, cols, "Rows")) {
    // Values fill row by row: with 2 columns, values[3] lands in m[1][1]. Surplus values are
    // ignored, and a short list leaves the remaining cells as Array_2D made them.
    for (int i = 0; i < rows * cols && i < static_cast<int>(values.size()); i++)
        m[i / cols][i % cols] = values[i];
}

Rows::~Rows() {
    Free2d(m);
}

RunResult run_cbtrain(const std::vector<std::string>& args, const std::string& dir) {
    return run_program(CBTRAIN_BINARY, args, dir);
}

// A file that cannot be opened reads as an empty string, not as an error.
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
    // lstat looks at the name itself, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's in place.
    std::string templ = std::string(base != nullptr && *base ? base : "/tmp") + "/cbtest.XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code form reports a failed removal without throwing, as an exception leaving a
    // destructor would end the test program.
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::entries() const {
    return dir_entries(path_);
}

std::vector<std::string> dir_entries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    // readdir gives no particular order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::string repeat(const std::string& s, int n) {
    std::string r;
    r.reserve(s.size() * n);
    for (int i = 0; i < n; i++)
        r += s;
    return r;
}

// Returns without waiting, and finish_child must reap the pid. argv[0] has to be a path, since
// execv does not search PATH. Standard error is opened before the chdir, so a relative err_path is
// taken from the caller's directory, and prepare comes after both, so limits it sets do not hinder
// them.
pid_t start_child(const std::vector<std::string>& argv, const std::string& dir,
                  const std::string& err_path, const std::function<void()>& prepare) {
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        close(in);
        int out = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        close(out);
        if (!err_path.empty()) {
            int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(fd, 2);
            close(fd);
        }
        // Keeps a child killed by a signal from leaving a core file among the files a test looks
        // at.
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        if (!dir.empty() && chdir(dir.c_str()) != 0)
            _exit(126);
        if (prepare)
            prepare();
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit skips the exit handlers and buffered output copied from the test process by the
        // fork. 127 marks a failed exec, 126 a failed chdir.
        _exit(127);
    }
    return pid;
}

bool child_running(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves an ended child collectable, so finish_child still gets its status. With
    // WNOHANG, success and si_pid 0 mean that it has not ended yet.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// Blocks until the child ends, then sets either status or signal, leaving the other at its
// default. err_path should be the one given to start_child; the file is removed once read.
Child finish_child(pid_t pid, const std::string& err_path) {
    int ws = 0;
    waitpid(pid, &ws, 0);
    Child c;
    if (WIFEXITED(ws))
        c.status = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws))
        c.signal = WTERMSIG(ws);
    if (!err_path.empty()) {
        c.err = read_file(err_path);
        unlink(err_path.c_str());
    }
    return c;
}

Child run_child(const std::vector<std::string>& argv, const std::string& dir,
                const std::function<void()>& prepare) {
    TempDir io;
    const std::string err = io / "stderr";
    // Writable for a child that gives up its user (runs as nobody).
    chmod(io.path().c_str(), 0777);
    return finish_child(start_child(argv, dir, err, prepare), err);
}

Child run_child_after(const std::string& settings, const std::vector<std::string>& argv) {
    // bash runs settings first, then exec replaces it with the program, which inherits limits or
    // traps to ignore set there. argv[0] arrives as $0 and the rest as "$@". The semicolon lets
    // the program start even if settings fail.
    std::vector<std::string> words = {"/bin/bash", "-c", settings + "; exec \"$0\" \"$@\""};
    words.insert(words.end(), argv.begin(), argv.end());
    return run_child(words);
}

bool run_child_in(long kb, const std::vector<std::string>& argv, const std::string& dir,
                  Child& result) {
    // The limit is set in the child, so the test process keeps its own; RLIMIT_AS counts bytes, so
    // 2048 kb becomes 2097152.
    result = run_child(argv, dir, [kb] {
        rlimit lim{static_cast<rlim_t>(kb) * 1024, static_cast<rlim_t>(kb) * 1024};
        setrlimit(RLIMIT_AS, &lim);
    });
    // False means the limit stopped the dynamic loader before the program began, so result says
    // nothing about the program. Status 127 alone is not enough, as a failed exec gives it too.
    return !(result.status == 127 &&
             (result.err.find("error while loading shared libraries") != std::string::npos ||
              result.err.find("cannot allocate TLS") != std::string::npos));
}

// values holds the rows one after another and needs at least labels.size() * dim entries, as the
// copy does not check.
cbtrain::VectorSet labelled_set(int dim, const std::vector<float>& values,
                                const std::vector<int>& labels) {
    cbtrain::VectorSet s(static_cast<long long>(labels.size()), dim);
    for (std::size_t i = 0; i < labels.size(); i++) {
        std::memcpy(s.rows[i], values.data() + i * static_cast<std::size_t>(dim),
                    sizeof(float) * static_cast<std::size_t>(dim));
        s.labels[i] = labels[i];
        s.max_label = std::max(s.max_label, labels[i]);
    }
    return s;
}

std::string source_path(const std::string& relative) {
    return std::string(CBTRAIN_SOURCE_DIR) + "/" + relative;
}

// Runs program with standard error (and output) on a pseudo-terminal that passes
// bytes unchanged; returns everything written there.
std::string run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                            int* status) {
    termios raw{};
    // Without raw mode the terminal could turn each "\n" into "\r\n" in what is returned.
    cfmakeraw(&raw);
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 24;
    int master = -1;
    // The child's descriptors 0, 1 and 2 are all this terminal, so output and errors arrive in one
    // stream.
    const pid_t pid = forkpty(&master, nullptr, &raw, &ws);
    if (pid == 0) {
        std::vector<char*> argv;
        std::vector<std::string> words = {program};
        words.insert(words.end(), args.begin(), args.end());
        for (auto& w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string screen;
    char buf[4096];
    // Reading to the end comes before waitpid: a child that filled the terminal's buffer would
    // otherwise block, and the wait with it.
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            screen.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;  // EIO once the child has closed the terminal
    }
    close(master);
    int w = 0;
    waitpid(pid, &w, 0);
    *status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
    return screen;
}
