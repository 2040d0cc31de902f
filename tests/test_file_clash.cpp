// An output that is one of the run's inputs, or another of its outputs, is
// refused before anything is written: the function itself, and cbdata's
// commands with the names that used to destroy an input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/file_clash.h"
#include "support.h"

namespace {

// One row of the table in the next test. The paths are handed to refuse_file_clashes as C strings,
// and err is the message without its "ERROR: " prefix and closing line end.
struct ClashCase {
    const char* what;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::string err;  // empty: no clash
};

TEST(FileClash, ComparesFilesNotNames) {
    TempDir dir;
    // Both files hold the same bytes, so the "distinct files" row would fail if files were
    // compared by content.
    write_file(dir / "a", "1\n");
    write_file(dir / "b", "1\n");
    // A relative link target is resolved from the link's own directory, so this reaches a whatever
    // the working directory is.
    ASSERT_EQ(symlink("a", (dir / "link-a").c_str()), 0);
    ASSERT_EQ(link((dir / "a").c_str(), (dir / "hard-a").c_str()), 0);
    // Nothing creates new in this test. The link and its target thus name one file that does not
    // exist yet, and the clash must be found without a file to look at.
    ASSERT_EQ(symlink("new", (dir / "dangling").c_str()), 0);
    // The dotted paths pass through sub, and the system resolves sub/../a only if sub exists.
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0777), 0);
    const std::string d = dir.path();
    const ClashCase cases[] = {
        {"distinct files", {d + "/a"}, {d + "/b"}, ""},
        {"same name",
         {d + "/a"},
         {d + "/a"},
         "output " + d + "/a is the same file as input " + d + "/a"},
        {"symbolic link",
         {d + "/link-a"},
         {d + "/a"},
         "output " + d + "/a is the same file as input " + d + "/link-a"},
        {"hard link",
         {d + "/a"},
         {d + "/b", d + "/hard-a"},
         "output " + d + "/hard-a is the same file as input " + d + "/a"},
        {"dotted path",
         {d + "/sub/../a"},
         {d + "/./a"},
         "output " + d + "/./a is the same file as input " + d + "/sub/../a"},
        {"two outputs",
         {},
         {d + "/b", d + "/sub/../b"},
         "outputs " + d + "/b and " + d + "/sub/../b are the same file"},
        {"two new outputs",
         {},
         {d + "/new", d + "/sub/../new"},
         "outputs " + d + "/new and " + d + "/sub/../new are the same file"},
        {"dangling link and its target",
         {},
         {d + "/dangling", d + "/new"},
         "outputs " + d + "/dangling and " + d + "/new are the same file"},
        {"missing input", {d + "/new"}, {d + "/new"}, ""},
        {"new outputs apart", {}, {d + "/new", d + "/sub/new"}, ""},
        {"standard streams", {"-"}, {"-", "-"}, ""},
        {"devices", {"/dev/null"}, {"/dev/null", "/dev/null"}, ""},
    };
    for (const ClashCase& c : cases) {
        // The pointers borrow from the strings of c, which outlive both calls below.
        std::vector<const char*> in, out;
        for (const std::string& s : c.inputs)
            in.push_back(s.c_str());
        for (const std::string& s : c.outputs)
            out.push_back(s.c_str());
        // Every row carries this null after its real outputs, so a null must be passed over
        // whether or not the row has a clash.
        out.push_back(nullptr);  // an output not asked for
        if (c.err.empty())
            EXPECT_NO_THROW(refuse_file_clashes(in, out)) << c.what;
        else
            expect_error([&] { refuse_file_clashes(in, out); }, 255, "ERROR: " + c.err + "\n");
    }
}

// Each of these replaced one of its own inputs with status 0.
TEST(FileClash, CbdataRefusesAndLeavesEveryFile) {
    // The names are relative because the program runs inside the row's directory. An empty err
    // only says that no clash is reported; the run may still fail for another reason.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"csv", "q.csv", "q.csv"}, "output q.csv is the same file as input q.csv"},
        {{"csv", "-m", "o.map", "q.csv", "o.map"}, "outputs o.map and o.map are the same file"},
        {{"csv", "-m", "old.map", "q.csv", "old.map"},
         "output old.map is the same file as input old.map"},
        {{"csv", "-m", "q.csv", "other.csv", "d2.dat"},
         ""},  // q.csv then is a map to read: a map error, not a clash
        {{"scale", "-s", "d.dat", "d.dat", "o.dat"},
         "output d.dat is the same file as input d.dat"},
        {{"scale", "-s", "p.txt", "d.dat", "d.dat"},
         "output d.dat is the same file as input d.dat"},
        {{"scale", "-s", "p.txt", "d.dat", "p.txt"}, "outputs p.txt and p.txt are the same file"},
        {{"scale", "-r", "p.old", "d.dat", "p.old"},
         "output p.old is the same file as input p.old"},
        {{"scale", "-r", "p.old", "link.dat", "d.dat"},
         "output d.dat is the same file as input link.dat"},
        {{"split", "d.dat", "d"}, ""},
        {{"split", "-k", "2", "d.dat", "x"},
         "output x-2-train.dat is the same file as input d.dat"},
    };
    // A fresh directory for each row keeps what one run writes from reaching the next.
    for (const Case& c : cases) {
        TempDir dir;
        // The two texts hold the same four vectors: 1,2,x becomes 1 2 1, with x and y numbered 1
        // and 2 as in old.map.
        const std::string csv = "a,b,kind\n1,2,x\n3,4,y\n5,6,x\n7,8,y\n";
        const std::string dat = "2\n1 2 1\n3 4 2\n5 6 1\n7 8 2\n";
        write_file(dir / "q.csv", csv);
        write_file(dir / "other.csv", csv);
        write_file(dir / "old.map", "1\tx\n2\ty\n");
        write_file(dir / "d.dat", dat);
        write_file(dir / "p.old", "2\n0 1\n0 1\n");
        ASSERT_EQ(symlink("d.dat", (dir / "link.dat").c_str()), 0);
        // This is the output name that split builds from the prefix x and -k 2, so the clash is
        // with a name that is not among the arguments.
        ASSERT_EQ(symlink("d.dat", (dir / "x-2-train.dat").c_str()), 0);
        // Taken after the setup, so a difference after the run is the program's doing, such as a
        // new p.txt.
        const std::vector<std::string> before = dir.entries();
        RunResult r = run_program(CBDATA_BINARY, c.args, dir.path());
        const std::string what = c.args[0] + " " + c.args[c.args.size() - 1];
        // A run that is let through may write files, so the checks of unchanged files below do not
        // apply to it.
        if (c.err.empty()) {
            EXPECT_EQ(r.err.find("same file"), std::string::npos) << what << ": " << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 255) << what;
        // The whole of stderr is compared, so the refusal must be the only thing printed.
        EXPECT_EQ(r.err, "ERROR: " + c.err + "\n") << what;
        EXPECT_EQ(dir.entries(), before) << what;
        EXPECT_EQ(read_file(dir / "q.csv"), csv);
        // Reading d.dat also covers link.dat and x-2-train.dat, which are links to it.
        EXPECT_EQ(read_file(dir / "d.dat"), dat);
        EXPECT_EQ(read_file(dir / "old.map"), "1\tx\n2\ty\n");
        EXPECT_EQ(read_file(dir / "p.old"), "2\n0 1\n0 1\n");
    }
}

}  // namespace
