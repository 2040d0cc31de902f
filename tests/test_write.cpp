// Writing the code file never does more than fopen(name, "w") would: links
// followed only by the kernel, protected and unwritable files refused,
// descriptor names written through the descriptor, every fatal signal cleaning
// up, and memory and read failures reported instead of aborting.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "store/allo_arr.h"
#include "store/out_file.h"
#include "support.h"

namespace {

const char* kTrain = "2\n1 2 1\n3 4 1\n-1 -2 2\n-3 -6 2\n";
const char* kCode = "2\n2.000000 3.000000 1\n-2.000000 -4.000000 2\n";
constexpr uid_t kNobody = 65534;

// Every entry under root, sorted: "dir/", "link -> target", "file = text".
std::vector<std::string> snapshot(const std::string& root, const std::string& rel = "") {
    std::vector<std::string> out;
    for (const std::string& n : dir_entries(root + "/" + rel)) {
        const std::string path = rel.empty() ? n : rel + "/" + n;
        const std::string full = root + "/" + path;
        struct stat st {};
        lstat(full.c_str(), &st);
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t len = readlink(full.c_str(), target, sizeof target);
            out.push_back(path + " -> " + std::string(target, len > 0 ? len : 0));
        } else if (S_ISDIR(st.st_mode)) {
            out.push_back(path + "/");
            for (const std::string& s : snapshot(root, path))
                out.push_back(s);
        } else {
            out.push_back(path + " = " + read_file(full));
        }
    }
    return out;
}

// ---- Names: links, directories, lengths

struct Entry {
    char kind;  // 'd' directory, 'l' link (path -> text), 'h' hard link to text, 'f' file
    std::string path;
    std::string text;
};

struct NameCase {
    const char* name;
    std::vector<Entry> setup;
    std::string code;                   // the code file argument
    int status;                         // 0, or 255 with "open <code> failed!"
    std::vector<std::string> expected;  // snapshot afterwards, "CB" standing for the codebook
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

class CodeFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(CodeFileName, WritesWhatFopenWouldAndNothingElse) {
    const NameCase& c = GetParam();
    TempDir dir;
    write_file(dir / "d.dat", kTrain);
    for (const Entry& s : c.setup) {
        if (s.kind == 'd')
            ASSERT_EQ(mkdir((dir / s.path).c_str(), 0755), 0);
        else if (s.kind == 'l')
            ASSERT_EQ(symlink(s.text.c_str(), (dir / s.path).c_str()), 0);
        else if (s.kind == 'h')
            ASSERT_EQ(link((dir / s.text).c_str(), (dir / s.path).c_str()), 0);
        else
            write_file(dir / s.path, s.text);
    }
    Child r = run_child({CBTRAIN_BINARY, "-g", "-c", "1", "d.dat", c.code}, dir.path());
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.status == 0 ? "" : "open " + c.code + " failed!\n");
    std::vector<std::string> expected = {"d.dat = " + std::string(kTrain)};
    for (std::string e : c.expected) {
        const std::size_t at = e.find(" = CB");
        if (at != std::string::npos)
            e = e.substr(0, at) + " = " + kCode;
        expected.push_back(e);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(snapshot(dir.path()), expected);
}

const std::string k255(255, 'n');

INSTANTIATE_TEST_SUITE_P(
    Links, CodeFileName,
    ::testing::Values(
        NameCase{"ExistingFileIsReplaced", {{'f', "c.cb", "old"}}, "c.cb", 0, {"c.cb = CB"}},
        NameCase{"MissingFileIsCreated", {}, "c.cb", 0, {"c.cb = CB"}},
        // The replacement is a new file: another hard link keeps the old content.
        NameCase{"HardLinkKeepsTheOldContent",
                 {{'f', "c.cb", "old"}, {'h', "h.cb", "c.cb"}},
                 "c.cb",
                 0,
                 {"c.cb = CB", "h.cb = old"}},
        NameCase{"DanglingLinkCreatesItsTarget",
                 {{'l', "l.cb", "missing.cb"}},
                 "l.cb",
                 0,
                 {"l.cb -> missing.cb", "missing.cb = CB"}},
        NameCase{"DanglingLinkIntoAnotherDirectory",
                 {{'d', "sub", ""}, {'l', "l.cb", "sub/new.cb"}},
                 "l.cb",
                 0,
                 {"l.cb -> sub/new.cb", "sub/", "sub/new.cb = CB"}},
        NameCase{"DanglingChainCreatesTheLastTarget",
                 {{'l', "l1", "l2"}, {'l', "l2", "end.cb"}},
                 "l1",
                 0,
                 {"end.cb = CB", "l1 -> l2", "l2 -> end.cb"}},
        NameCase{"DanglingLinkIntoMissingDirectory",
                 {{'l', "l.cb", "nodir/x.cb"}},
                 "l.cb",
                 255,
                 {"l.cb -> nodir/x.cb"}},
        NameCase{"LoopOfTwo", {{'l', "a", "b"}, {'l', "b", "a"}}, "a", 255, {"a -> b", "b -> a"}},
        NameCase{"LinkToItself", {{'l', "a", "a"}}, "a", 255, {"a -> a"}},
        NameCase{"ChainToAFileReplacesTheFile",
                 {{'f', "real.cb", "old"}, {'l', "l1", "l2"}, {'l', "l2", "real.cb"}},
                 "l1",
                 0,
                 {"l1 -> l2", "l2 -> real.cb", "real.cb = CB"}},
        NameCase{"ChainIntoAnotherDirectory",
                 {{'d', "sub", ""},
                  {'d', "other", ""},
                  {'f', "other/real.cb", "old"},
                  {'l', "sub/l2", "../other/real.cb"},
                  {'l', "l.cb", "sub/l2"}},
                 "l.cb",
                 0,
                 {"l.cb -> sub/l2", "other/", "other/real.cb = CB", "sub/",
                  "sub/l2 -> ../other/real.cb"}},
        NameCase{"LinkToADirectory",
                 {{'d', "sub", ""}, {'l', "l.cb", "sub"}},
                 "l.cb",
                 255,
                 {"l.cb -> sub", "sub/"}},
        NameCase{"LinkToADeviceIsWrittenDirectly",
                 {{'l', "l.cb", "/dev/null"}},
                 "l.cb",
                 0,
                 {"l.cb -> /dev/null"}},
        NameCase{"ThroughALinkedDirectory",
                 {{'d', "sub", ""}, {'l', "dl", "sub"}},
                 "dl/c.cb",
                 0,
                 {"dl -> sub", "sub/", "sub/c.cb = CB"}},
        NameCase{"TrailingSlash", {}, "c.cb/", 255, {}},
        NameCase{"TrailingSlashOnAFile", {{'f', "c.cb", "old"}}, "c.cb/", 255, {"c.cb = old"}},
        NameCase{"Dot", {}, ".", 255, {}}, NameCase{"EmptyName", {}, "", 255, {}},
        NameCase{"NameTooLong", {}, std::string(256, 'n'), 255, {}},
        NameCase{"LongestName", {}, k255, 0, {k255 + " = CB"}},
        NameCase{"LongestNameReplaced", {{'f', k255, "old"}}, k255, 0, {k255 + " = CB"}}),
    [](const ::testing::TestParamInfo<NameCase>& param_info) {
        return std::string(param_info.param.name);
    });

// ---- Descriptor names

// The code file named through the run's standard output, a regular file that
// already holds a line: the codebook follows that line, and what the caller
// writes after the run follows the codebook.
class DescriptorName : public ::testing::TestWithParam<const char*> {};

TEST_P(DescriptorName, WritesThroughTheDescriptorAtItsOffset) {
    for (int flags : {O_WRONLY, O_WRONLY | O_APPEND, O_RDWR}) {
        SCOPED_TRACE(flags);
        TempDir dir;
        write_file(dir / "d.dat", kTrain);
        const std::string out = dir / "o.txt";
        const int fd = open(out.c_str(), flags | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "header\n", 7), 7);
        struct stat before {};
        fstat(fd, &before);
        const std::string name = GetParam();
        const int target = name.find("stdout") != std::string::npos   ? 1
                           : name.find("stderr") != std::string::npos ? 2
                                                                      : name.back() - '0';
        Child r = finish_child(
            start_child({CBTRAIN_BINARY, "-g", "-c", "1", "d.dat", name}, dir.path(), "",
                        [&] {
                            dup2(fd, target);
                            if (fd != target)
                                close(fd);
                        }),
            "");
        ASSERT_EQ(write(fd, "trailer\n", 8), 8);
        close(fd);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(out), std::string("header\n") + kCode + "trailer\n");
        struct stat after {};
        ASSERT_EQ(lstat(out.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"d.dat", "o.txt"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Names, DescriptorName,
                         ::testing::Values("/dev/stdout", "/dev/stderr", "/dev/fd/1",
                                           "/proc/self/fd/1", "//dev/./stdout", "/dev/fd/5",
                                           "/proc/self/fd/5", "/proc/thread-self/fd/5"),
                         [](const ::testing::TestParamInfo<const char*>& param_info) {
                             std::string n;
                             for (const char* p = param_info.param; *p; p++)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// A descriptor name for a descriptor that is closed (the name then dangles) or
// open only for reading fails before anything is written, and never turns the
// name itself into a file.
TEST(DescriptorName, ClosedOrReadOnlyDescriptorCannotBeOpened) {
    struct Case {
        std::string name;
        int fd;         // the descriptor the name stands for
        bool readonly;  // open for reading only, else closed
    };
    const Case cases[] = {{"/dev/stdout", 1, false},     {"/dev/fd/1", 1, false},
                          {"/proc/self/fd/1", 1, false}, {"/dev/fd/7", 7, false},
                          {"/proc/self/fd/7", 7, false}, {"/dev/fd/5", 5, true},
                          {"/dev/stdin", 0, true}};
    struct stat dev_stdout {};
    ASSERT_EQ(lstat("/dev/stdout", &dev_stdout), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "d.dat", kTrain);
        write_file(dir / "in.txt", "input\n");
        Child r = run_child({CBTRAIN_BINARY, "-g", "-c", "1", "d.dat", c.name}, dir.path(), [&] {
            if (c.readonly) {
                int fd = open("in.txt", O_RDONLY);
                dup2(fd, c.fd);
                close(fd);
            } else {
                close(c.fd);
            }
        });
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "open " + c.name + " failed!\n");
        EXPECT_EQ(read_file(dir / "in.txt"), "input\n");
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"d.dat", "in.txt"}));
        struct stat now {};
        ASSERT_EQ(lstat("/dev/stdout", &now), 0);
        EXPECT_TRUE(S_ISLNK(now.st_mode));
        EXPECT_EQ(now.st_ino, dev_stdout.st_ino);
    }
}

TEST(DescriptorName, PipeAndTerminalLikeOutputsAreWrittenDirectly) {
    TempDir dir;
    write_file(dir / "d.dat", kTrain);
    RunResult r =
        run_program(CBTRAIN_BINARY, {"-g", "-c", "1", "d.dat", "/dev/stdout"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kCode);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid =
        start_child({CBTRAIN_BINARY, "-g", "-c", "1", "d.dat", "/dev/stdout"}, dir.path(), "", [&] {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
        });
    close(p[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        got.append(buf, n);
    close(p[0]);
    Child c = finish_child(pid, "");
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(got, kCode);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"d.dat"}));
}

// ---- Files the caller may not write, as a normal user

// Runs cbtrain as uid:gid (root only; otherwise as the caller when that is the
// same user).
bool can_become(uid_t uid) {
    return geteuid() == 0 || geteuid() == uid;
}

std::function<void()> become(uid_t uid, gid_t gid) {
    return [=] {
        if (geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(125);
        }
    };
}

struct PermissionCase {
    const char* name;
    uid_t run_uid;  // who runs cbtrain
    uid_t dir_uid;
    mode_t dir_mode;
    uid_t file_uid;
    gid_t file_gid;
    mode_t file_mode;
    int status;  // 0: replaced; 255: "open failed!" and unchanged
    // when replaced: the new file's owner, group and mode
    uid_t new_uid;
    gid_t new_gid;
};

void PrintTo(const PermissionCase& c, std::ostream* os) {
    *os << c.name;
}

class Permission : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(Permission, RefusesWhatTheCallerMayNotWriteAndKeepsOwners) {
    const PermissionCase& c = GetParam();
    if (!can_become(c.run_uid) || !can_become(c.dir_uid) || !can_become(c.file_uid))
        GTEST_SKIP() << "needs root to set up files of uid " << kNobody;
    TempDir base;
    ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
    write_file(base / "d.dat", kTrain);
    const std::string work = base / "w";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    const std::string code = work + "/c.cb";
    write_file(code, "old\n");
    if (geteuid() == 0) {
        ASSERT_EQ(chown(code.c_str(), c.file_uid, c.file_gid), 0);
        ASSERT_EQ(chown(work.c_str(), c.dir_uid, c.dir_uid), 0);
    }
    ASSERT_EQ(chmod(code.c_str(), c.file_mode), 0);
    ASSERT_EQ(chmod(work.c_str(), c.dir_mode), 0);
    Child r = run_child({CBTRAIN_BINARY, "-g", "-c", "1", "../d.dat", "c.cb"}, work,
                        become(c.run_uid, c.run_uid));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    struct stat st {};
    ASSERT_EQ(stat(code.c_str(), &st), 0);
    if (c.status == 0) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(code), kCode);
        EXPECT_EQ(st.st_uid, c.new_uid);
        EXPECT_EQ(st.st_gid, c.new_gid);
    } else {
        EXPECT_EQ(r.err, "open c.cb failed!\n");
        EXPECT_EQ(read_file(code), "old\n");
        EXPECT_EQ(st.st_uid, c.file_uid);
        EXPECT_EQ(st.st_gid, c.file_gid);
    }
    EXPECT_EQ(st.st_mode & 07777, c.file_mode);
    chmod(work.c_str(), 0755);
    std::vector<std::string> left;
    for (const std::string& e : snapshot(work))
        left.push_back(e.substr(0, e.find(" = ")));
    EXPECT_EQ(left, std::vector<std::string>{"c.cb"});
}

INSTANTIATE_TEST_SUITE_P(
    DroppedUid, Permission,
    ::testing::Values(
        PermissionCase{"ReadOnlyFile", kNobody, kNobody, 0755, kNobody, kNobody, 0444, 255, 0, 0},
        PermissionCase{"AnotherUsersFile", kNobody, kNobody, 0755, 0, 0, 0644, 255, 0, 0},
        // The group may write it: replaced, in the group it had; the owner cannot be kept.
        PermissionCase{"GroupWritableFileOfAnotherUser", kNobody, kNobody, 0755, 0, kNobody, 0664,
                       0, kNobody, kNobody},
        // Writable, but the sticky directory forbids renaming over another user's file.
        PermissionCase{"WritableFileInAStickyDirectory", kNobody, 0, 01777, 0, 0, 0666, 255, 0, 0},
        // No writing in place when the temporary file cannot be made.
        PermissionCase{"WritableFileInADirectoryItCannotWrite", kNobody, 0, 0755, 0, 0, 0666, 255,
                       0, 0},
        // Root keeps owner and group.
        PermissionCase{"RootKeepsTheOwner", 0, 0, 0755, kNobody, kNobody, 0640, 0, kNobody,
                       kNobody}),
    [](const ::testing::TestParamInfo<PermissionCase>& param_info) {
        return std::string(param_info.param.name);
    });

std::string sysctl(const char* name) {
    std::string v = read_file(std::string("/proc/sys/fs/") + name);
    while (!v.empty() && v.back() == '\n')
        v.pop_back();
    return v;
}

// In a sticky world-writable directory the kernel does not follow another
// user's link for root (fs.protected_symlinks), nor let root open another
// user's file there with O_CREAT (fs.protected_regular); the write is refused
// as fopen's would be and the victim is untouched.
TEST(ProtectedLinks, PlantedLinkOrFileInAStickyDirectoryIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant a file as uid " << kNobody;
    const bool links = sysctl("protected_symlinks") == "1";
    const bool regular = sysctl("protected_regular") == "1" || sysctl("protected_regular") == "2";
    if (!links && !regular)
        GTEST_SKIP() << "fs.protected_symlinks and fs.protected_regular are off on this system";
    TempDir base;
    ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
    write_file(base / "d.dat", kTrain);
    write_file(base / "victim.cb", "precious\n");
    const std::string pub = base / "pub";
    ASSERT_EQ(mkdir(pub.c_str(), 0777), 0);
    ASSERT_EQ(chmod(pub.c_str(), 01777), 0);
    Child planted =
        run_child({"/bin/sh", "-c", "ln -s ../victim.cb evil.cb && echo x > planted.cb"}, pub,
                  become(kNobody, kNobody));
    ASSERT_EQ(planted.status, 0) << planted.err;
    for (const char* name : {"evil.cb", "planted.cb"}) {
        if ((name[0] == 'e' && !links) || (name[0] == 'p' && !regular))
            continue;
        SCOPED_TRACE(name);
        Child r = run_child({CBTRAIN_BINARY, "-g", "-c", "1", "../d.dat", name}, pub);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, std::string("open ") + name + " failed!\n");
        EXPECT_EQ(read_file(base / "victim.cb"), "precious\n");
        EXPECT_EQ(read_file(pub + "/planted.cb"), "x\n");
    }
    if (!links)
        std::printf("fs.protected_symlinks is off: the planted link case was not run\n");
    if (!regular)
        std::printf("fs.protected_regular is off: the planted file case was not run\n");
}

// ---- Signals during the write

// A large code file rewritten with -q -g. The old one is written with short
// decimals, so the rewritten one differs from it in every line.
class SignalDuringWrite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        old_code_ =
            new std::string("8\n" + repeat("0.125 -1.5 2.25 3 -4.75 5.5 6.125 7 1\n", kRows));
        new_code_ = new std::string(
            "8\n" + repeat("0.125000 -1.500000 2.250000 3.000000 -4.750000 5.500000 6.125000 "
                           "7.000000 1\n",
                           kRows));
    }
    static void TearDownTestSuite() {
        delete old_code_;
        delete new_code_;
    }
    void SetUp() override {
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        write_file(dir_ / "train.dat", "8\n1 2 3 4 5 6 7 8 1\n");
        write_file(dir_ / "code.cb", *old_code_);
    }
    std::vector<std::string> temps() const {
        std::vector<std::string> t;
        for (const std::string& n : dir_.entries())
            if (n.rfind(".code.cb.", 0) == 0)
                t.push_back(n);
        return t;
    }
    pid_t start_run(const std::function<void()>& prepare = {}) {
        return start_child({CBTRAIN_BINARY, "-q", "-g", "train.dat", "code.cb"}, dir_.path(),
                           dir_ / "err.txt", prepare);
    }
    // Waits until the run's temporary file exists and stops the run there.
    bool stop_while_writing(pid_t pid) {
        for (int i = 0; i < 400000; i++) {
            if (!temps().empty()) {
                kill(pid, SIGSTOP);
                return true;
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid)
                return false;
            usleep(50);
        }
        return false;
    }

    static constexpr int kRows = 200000;
    static std::string* old_code_;
    static std::string* new_code_;
    TempDir dir_;
};

std::string* SignalDuringWrite::old_code_ = nullptr;
std::string* SignalDuringWrite::new_code_ = nullptr;

class FatalSignal : public SignalDuringWrite, public ::testing::WithParamInterface<int> {};

// Sent while the run is stopped with its temporary file in place: the run ends
// by that signal, having removed its temporary file; the old file is intact.
TEST_P(FatalSignal, RemovesTheTemporaryFileAndKeepsTheOldOne) {
    const int sig = GetParam();
    pid_t pid = start_run();
    ASSERT_TRUE(stop_while_writing(pid)) << "the run ended before it could be caught writing";
    kill(pid, sig);
    kill(pid, SIGCONT);
    Child r = finish_child(pid, dir_ / "err.txt");
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir_ / "code.cb") == *old_code_) << "the old code file changed";
    EXPECT_EQ(temps(), std::vector<std::string>{});
}

// Sanitizers keep their own handlers for SIGSEGV and SIGBUS, and those are
// left alone.
#ifdef CBTRAIN_SANITIZER_RUNTIME
#define CBTRAIN_FAULT_SIGNALS
#else
#define CBTRAIN_FAULT_SIGNALS SIGSEGV, SIGBUS,
#endif
INSTANTIATE_TEST_SUITE_P(DefaultAction, FatalSignal,
                         ::testing::Values(SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGXCPU, SIGTERM,
                                           SIGHUP, SIGINT, SIGQUIT, SIGVTALRM, SIGPROF, SIGTRAP,
                                           SIGSYS, SIGABRT, CBTRAIN_FAULT_SIGNALS SIGIO, SIGPWR,
                                           SIGSTKFLT, SIGRTMIN, SIGRTMAX),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                             const char* n = sigabbrev_np(param_info.param);
                             return n != nullptr ? std::string(n)
                                                 : "RT" + std::to_string(param_info.param);
                         });

class IgnoredSignal : public SignalDuringWrite, public ::testing::WithParamInterface<int> {};

// Ignored by the caller before the program starts (as nohup and background
// jobs do): it stays ignored, and the run completes however often it arrives.
TEST_P(IgnoredSignal, StaysIgnoredAndTheRunSucceeds) {
    const int sig = GetParam();
    pid_t pid = start_run([sig] { signal(sig, SIG_IGN); });
    ASSERT_TRUE(stop_while_writing(pid)) << "the run ended before it could be caught writing";
    kill(pid, sig);
    kill(pid, SIGCONT);
    while (child_running(pid) && kill(pid, sig) == 0)
        usleep(200);
    Child r = finish_child(pid, dir_ / "err.txt");
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir_ / "code.cb") == *new_code_) << "the code file is not the new one";
    EXPECT_EQ(temps(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Nohup, IgnoredSignal, ::testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGUSR1),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                             return std::string(sigabbrev_np(param_info.param));
                         });

// Signals at random moments of many runs, from shortly before the write
// starts to past the end of the run: a run either completes with the new file,
// or ends by the signal leaving the old file (or the new one, when the signal
// came after the rename); never anything else, never a temporary file.
TEST_F(SignalDuringWrite, AtRandomMomentsOnlyOldOrCompleteNewFile) {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    pid_t pid0 = start_run();
    while (temps().empty() && child_running(pid0))
        usleep(50);
    const auto writing = clock::now();
    Child first = finish_child(pid0, dir_ / "err.txt");
    ASSERT_EQ(first.status, 0) << first.err;
    auto us = [&](clock::time_point t) {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(t - t0).count());
    };
    const long from_us = us(writing) * 9 / 10, to_us = us(clock::now()) * 11 / 10;
    const int sigs[] = {SIGUSR1, SIGPIPE, SIGALRM, SIGXCPU, SIGTERM, SIGHUP};
    std::mt19937 gen(20261222);
    int killed_old = 0, killed_new = 0, completed = 0;
    for (int run = 0; run < 40; run++) {
        write_file(dir_ / "code.cb", *old_code_);
        const int sig = sigs[run % 6];
        pid_t pid = start_run();
        usleep(static_cast<useconds_t>(std::uniform_int_distribution<long>(from_us, to_us)(gen)));
        kill(pid, sig);
        Child r = finish_child(pid, dir_ / "err.txt");
        const std::string now = read_file(dir_ / "code.cb");
        SCOPED_TRACE("run " + std::to_string(run));
        if (r.signal != 0) {
            EXPECT_EQ(r.signal, sig);
            EXPECT_TRUE(now == *old_code_ || now == *new_code_)
                << "killed, and the code file is neither the old nor the new one";
            (now == *old_code_ ? killed_old : killed_new)++;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(now == *new_code_) << "completed, and the code file is not the new one";
            completed++;
        }
        EXPECT_EQ(temps(), std::vector<std::string>{});
    }
    std::printf("killed with the old file %d, killed after the rename %d, completed %d\n",
                killed_old, killed_new, completed);
}

// Past a file-size limit the write fails and is reported, even when standard
// error itself is at the limit (the message is then lost, the status is not).
TEST(FileSizeLimit, IsAWriteFailureNotASignal) {
    struct Case {
        std::string name;
        std::string err;
    };
    const std::string kOld = "8\nold\n";
    const std::string kFull(64, 'e');
    for (const Case& c : {Case{"c.cb", "write c.cb failed!\n"},
                          Case{"/dev/stdout", "write /dev/stdout failed!\n"}}) {
        for (bool full_stderr : {false, true}) {
            SCOPED_TRACE(c.name + (full_stderr ? ", standard error full" : ""));
            TempDir dir;
            write_file(dir / "d.dat", "8\n1 2 3 4 5 6 7 8 1\n");
            write_file(dir / "c.cb", kOld);
            write_file(dir / "out.txt", "");
            write_file(dir / "err.txt", full_stderr ? kFull : "");
            // The codebook, 74 bytes, does not fit under a limit of 64.
            pid_t pid = start_child({CBTRAIN_BINARY, "-g", "-c", "1", "d.dat", c.name}, dir.path(),
                                    "", [&] {
                                        int out = open("out.txt", O_WRONLY);
                                        dup2(out, 1);
                                        int err = open("err.txt", O_WRONLY | O_APPEND);
                                        dup2(err, 2);
                                        rlimit lim{64, 64};
                                        setrlimit(RLIMIT_FSIZE, &lim);
                                    });
            Child r = finish_child(pid, "");
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(read_file(dir / "err.txt"), full_stderr ? kFull : c.err);
            EXPECT_EQ(read_file(dir / "c.cb"), kOld);
            EXPECT_EQ(dir.entries(),
                      (std::vector<std::string>{"c.cb", "d.dat", "err.txt", "out.txt"}));
        }
    }
}

// A dangling link's target is created before the write; a run killed while
// writing removes it again with its temporary file, and the link stays.
TEST(DanglingLinkKilled, LeavesNeitherTargetNorTemporaryFile) {
    TempDir dir;
    // One vector of 100 components in each of 5000 classes: a codebook of 4.5 MB,
    // quickly designed.
    std::string train = "100\n";
    const std::string row = repeat("0.5 ", 100);
    for (int c = 1; c <= 5000; c++)
        train += row + std::to_string(c) + "\n";
    write_file(dir / "d.dat", train);
    ASSERT_EQ(symlink("made.cb", (dir / "l.cb").c_str()), 0);
    pid_t pid = start_child({CBTRAIN_BINARY, "-g", "-c", "1", "d.dat", "l.cb"}, dir.path(), "");
    bool caught = false;
    for (int i = 0; i < 400000 && !caught && child_running(pid); i++) {
        for (const std::string& n : dir.entries())
            if (n.rfind(".made.cb.", 0) == 0)
                caught = true;
        if (caught)
            kill(pid, SIGSTOP);
        else
            usleep(50);
    }
    ASSERT_TRUE(caught) << "the run ended before it could be caught writing";
    EXPECT_TRUE(file_exists(dir / "made.cb"));
    kill(pid, SIGTERM);
    kill(pid, SIGCONT);
    Child r = finish_child(pid, "");
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"d.dat", "l.cb"}));
}

// Outputs open side by side, from several threads: a fatal signal removes the
// temporary file of every one still open; one already closed stays written.
void open_three_and_raise(const TempDir& dir) {
    OutFile a;
    OutFile b;
    OutFile c;
    std::thread ta([&] { out_open(a, (dir / "a.cb").c_str()); });
    std::thread tc([&] { out_open(c, (dir / "c.cb").c_str()); });
    ta.join();
    tc.join();
    out_printf(a, "new\n");
    out_printf(c, "new\n");
    if (out_open(b, (dir / "b.cb").c_str())) {
        out_printf(b, "new\n");
        out_close(b);
    }
    if (dir.entries().size() == 5)  // a, b, c and two temporary files
        raise(SIGUSR1);
    std::exit(3);
}

TEST(WriterSignals, EveryOpenOutputIsCleanedUp) {
    TempDir dir;
    for (const char* n : {"a.cb", "b.cb", "c.cb"})
        write_file(dir / n, "old\n");
    EXPECT_EXIT(open_three_and_raise(dir), ::testing::KilledBySignal(SIGUSR1), "");
    EXPECT_EQ(snapshot(dir.path()),
              (std::vector<std::string>{"a.cb = old\n", "b.cb = new\n", "c.cb = old\n"}));
}

void check_dispositions(const std::string& path) {
    auto handler_of = [](int sig) {
        struct sigaction sa {};
        sigaction(sig, nullptr, &sa);
        return sa.sa_handler;
    };
    signal(SIGHUP, SIG_IGN);
    signal(SIGUSR2, [](int) {});
    const auto mine = handler_of(SIGUSR2);
    OutFile f;
    bool ok = out_open(f, path.c_str());
    ok = ok && handler_of(SIGHUP) == SIG_IGN && handler_of(SIGUSR2) == mine &&
         handler_of(SIGTERM) != SIG_DFL && handler_of(SIGXFSZ) == SIG_IGN;
    ok = ok && out_close(f);
    ok = ok && handler_of(SIGHUP) == SIG_IGN && handler_of(SIGUSR2) == mine &&
         handler_of(SIGTERM) == SIG_DFL && handler_of(SIGXFSZ) == SIG_IGN;
    std::exit(ok ? 0 : 1);
}

TEST(WriterSignals, CallersDispositionsAreKept) {
    TempDir dir;
    EXPECT_EXIT(check_dispositions(dir / "x.cb"), ::testing::ExitedWithCode(0), "");
}

// ---- Memory outside the checked allocators

// The run under many address-space limits: it either succeeds with the right
// codebook or ends with status 1 and a message naming what could not be
// allocated; never an abort or a signal.
TEST(MemoryLimit, ReaderFailsWithANamedMessageAtEveryLimit) {
#ifdef CBTRAIN_SANITIZER_RUNTIME
    GTEST_SKIP() << "the sanitizer runtime reserves more address space than the limits allow";
#endif
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    write_file(dir / "iris.dat", read_file(source_path("examples/iris.dat")));
    // A record line of 30 MB, and a number of 60 MB digits that strtof must see whole.
    write_file(dir / "long.dat", "1\n" + std::string(30000000, ' ') + "1 1\n");
    write_file(dir / "token.dat", "1\n" + std::string(60000000, '9') + " 1\n");
    struct Input {
        const char* file;
        long from_kb, to_kb, step_kb;
    };
    const Input inputs[] = {{"iris.dat", 5000, 9000, 100},
                            {"long.dat", 5000, 200000, 6500},
                            {"token.dat", 5000, 400000, 13000}};
    const std::regex allocator("(Alloc2d error!\n)?Array_[123]D Error : [A-Za-z]+\n");
    for (const Input& in : inputs) {
        const std::string file = in.file;
        unlink((dir / "c.cb").c_str());
        Child full = run_child({CBTRAIN_BINARY, "-g", "-c", "2", file, "c.cb"}, dir.path());
        ASSERT_EQ(full.status, 0) << full.err;
        const std::string expected = read_file(dir / "c.cb");
        int ok = 0, failed = 0;
        for (long kb = in.from_kb; kb <= in.to_kb; kb += in.step_kb) {
            SCOPED_TRACE(file + " at " + std::to_string(kb) + " KiB");
            unlink((dir / "c.cb").c_str());
            Child r;
            // Below some limit the loader cannot map the libraries: not a run.
            if (!run_child_in(kb, {CBTRAIN_BINARY, "-g", "-c", "2", file, "c.cb"}, dir.path(), r))
                continue;
            EXPECT_EQ(r.signal, 0);
            if (r.status == 0) {
                EXPECT_TRUE(read_file(dir / "c.cb") == expected);
                ok++;
                continue;
            }
            failed++;
            EXPECT_EQ(r.status, 1) << r.err;
            const bool named =
                r.err == "ERROR: " + file + ": line 2: out of memory for the line buffer\n" ||
                r.err == "ERROR: " + file + ": line 2: out of memory for a number token\n" ||
                r.err == "ERROR: " + file + ": out of memory for the input stream\n" ||
                r.err == "ERROR: c.cb: out of memory for the output stream\n" ||
                // Too short even to allocate the message.
                r.err == "ERROR: out of memory\n" || std::regex_match(r.err, allocator);
            EXPECT_TRUE(named) << r.err;
            EXPECT_FALSE(file_exists(dir / "c.cb"));
        }
        std::printf("%s: %d runs succeeded, %d failed with a message\n", in.file, ok, failed);
        EXPECT_GT(failed, 0);
    }
    unlink((dir / "c.cb").c_str());
    std::vector<std::string> left = dir.entries();
    EXPECT_EQ(left, (std::vector<std::string>{"iris.dat", "long.dat", "token.dat"}));
}

// cbeval the same way, with its predictions file: succeeds with the right
// predictions, or fails with status 1 and a named message, the predictions file
// then absent or complete.
TEST(MemoryLimit, CbevalFailsWithANamedMessageAtEveryLimit) {
#ifdef CBTRAIN_SANITIZER_RUNTIME
    GTEST_SKIP() << "the sanitizer runtime reserves more address space than the limits allow";
#endif
    TempDir dir;
    write_file(dir / "iris.dat", read_file(source_path("examples/iris.dat")));
    ASSERT_EQ(run_child({CBTRAIN_BINARY, "-g", "-c", "2", "iris.dat", "i.cb"}, dir.path()).status,
              0);
    const std::vector<std::string> args = {CBEVAL_BINARY, "-o", "p.txt", "iris.dat", "i.cb"};
    ASSERT_EQ(run_child(args, dir.path()).status, 0);
    const std::string expected = read_file(dir / "p.txt");
    const std::regex allocator("(Alloc2d error!\n)?Array_[123]D Error : [A-Za-z]+\n");
    int failed = 0;
    for (long kb = 5000; kb <= 9000; kb += 100) {
        SCOPED_TRACE(std::to_string(kb) + " KiB");
        unlink((dir / "p.txt").c_str());
        Child r;
        if (!run_child_in(kb, args, dir.path(), r))
            continue;
        EXPECT_EQ(r.signal, 0);
        EXPECT_TRUE(!file_exists(dir / "p.txt") || read_file(dir / "p.txt") == expected);
        if (r.status == 0) {
            EXPECT_EQ(read_file(dir / "p.txt"), expected);
            continue;
        }
        failed++;
        EXPECT_EQ(r.status, 1) << r.err;
        bool named = r.err == "ERROR: out of memory\n" ||
                     r.err == "ERROR: p.txt: out of memory for the output stream\n" ||
                     std::regex_match(r.err, allocator);
        for (const std::string file : {"iris.dat", "i.cb"})
            named = named ||
                    r.err == "ERROR: " + file + ": line 2: out of memory for the line buffer\n" ||
                    r.err == "ERROR: " + file + ": out of memory for the input stream\n";
        EXPECT_TRUE(named) << r.err;
    }
    EXPECT_GT(failed, 0);
}

// One block larger than memory and swap together is refused up front, whatever
// the kernel's overcommit policy would grant.
TEST(MemoryLimit, BlockBeyondMemoryAndSwapIsRefused) {
    struct sysinfo si {};
    ASSERT_EQ(sysinfo(&si), 0);
    const long long total = (static_cast<long long>(si.totalram) + si.totalswap) * si.mem_unit;
    expect_error([&] { Free1d(Array_1D<char>(total + 1, "Huge")); }, 1, "Array_1D Error : Huge\n");
    TempDir dir;
    write_file(dir / "d.dat", "1000\n" + repeat("1 ", 1000) + "1\n");
    Child r = run_child({CBTRAIN_BINARY, "-g", "-c", "2147483647", "d.dat", "c.cb"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Alloc2d error!\nArray_2D Error : OneBook\n");
    EXPECT_FALSE(file_exists(dir / "c.cb"));
}

// ---- Read errors on inputs

TEST(ReadError, DirectoryOrUnreadableFileIsAnOpenFailure) {
    TempDir dir;
    write_file(dir / "d.dat", kTrain);
    write_file(dir / "c.cb", kCode);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> args;
        std::string failed;
    };
    // Reading /proc/self/mem at its start fails with EIO.
    const Case cases[] = {{{"-g", "sub", "x.cb"}, "sub"},
                          {{"-g", "/proc/self/mem", "x.cb"}, "/proc/self/mem"},
                          {{"-q", "d.dat", "sub"}, "sub"},
                          {{"-q", "d.dat", "/proc/self/mem"}, "/proc/self/mem"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        std::vector<std::string> argv = {CBTRAIN_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child r = run_child(argv, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "open " + c.failed + " failed!\n");
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"c.cb", "d.dat", "sub"}));
        EXPECT_EQ(read_file(dir / "c.cb"), kCode);
    }
}

// ---- cbeval's predictions file goes through the same writer

TEST(PredictionsFile, FollowsTheSameRules) {
    TempDir dir;
    write_file(dir / "d.dat", kTrain);
    write_file(dir / "c.cb", kCode);
    ASSERT_EQ(symlink("made.txt", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    Child ok = run_child({CBEVAL_BINARY, "-o", "dangling", "d.dat", "c.cb"}, dir.path());
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(read_file(dir / "made.txt"), "1\n1\n2\n2\n");
    for (const std::string& name : {std::string("loop"), std::string(), std::string(256, 'p')}) {
        Child r = run_child({CBEVAL_BINARY, "-o", name, "d.dat", "c.cb"}, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "open " + name + " failed!\n");
    }
    EXPECT_EQ(snapshot(dir.path()),
              (std::vector<std::string>{"c.cb = " + std::string(kCode),
                                        "d.dat = " + std::string(kTrain), "dangling -> made.txt",
                                        "loop -> loop", "made.txt = 1\n1\n2\n2\n"}));
}

}  // namespace
