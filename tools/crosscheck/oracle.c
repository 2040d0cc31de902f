/* Independent reference implementation of cbtrain, written for cross-checking.
 * Build: gcc -O2 -ffp-contract=off -o oracle oracle.c -lm
 * Single file, plain C, literal arithmetic: float storage, long double
 * (x86-64 80-bit extended) for every compound expression. */
#define _GNU_SOURCE
#include <errno.h>
#include <float.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* Trains a book of labelled code vectors from a text file of labelled data and writes it out in
   the same layout. main loads the data, then either builds codes class by class through splitting
   and averaging or, with -q, loads an existing book. Unless -g is given, one of two LVQ loops then
   moves the codes in place with a step that shrinks to zero. Both loops draw from one shared
   generator state, so the number and order of draws shape the result. main must set SENT before
   any distance search, and get_data must come last on an input because it frees the buffer. */
typedef long double ext;
/* Results depend on rounding from a 64-bit mantissa. Where long double is a plain double or a
   quad, the same code would round differently, so the build stops here. */
_Static_assert(LDBL_MANT_DIG == 64, "long double must be x86 extended");

/* ---------------- global settings ---------------- */
static float alpha = 0.05f, epsilon = 0.1f, win = 0.4f;
/* The flags count their uses: one -v prints progress, a second adds the VQ error of each LBG pass. */
static int epoch = 10, codes = 8, verbose = 0, LBGonly = 0, LVQonly = 0, NewLVQ = 0, OptN = 1;
static char *DataFileName = NULL, *CodeFileName = NULL;

/* Large start value for minimum searches, also written over a winner's distance to take it out of
   a second search. It is 0 until main fills it. */
static float SENT; /* 0x7149f2ca */

/* ---------------- allocation ---------------- */
static void *Array_1D(long long count, const char *name) {
    void *p;
    if (count < 0) {
        fprintf(stderr, "Array_1D Error : %s\n", name);
        exit(1);
    }
    /* A count of 0 still asks for one element, so a NULL result can only mean failure. Elements
       are 4 bytes, which serves both float and int, and start at zero. */
    p = calloc(count ? (size_t)count : 1, 4);
    if (!p) {
        fprintf(stderr, "Array_1D Error : %s\n", name);
        exit(1);
    }
    return p;
}

/* Matrix of 4-byte elements; rows pointer array, element block separately kept. */
typedef struct {
    void *block;
    void **rows;
} Mat;

/* Makes one contiguous block plus a table of row pointers into it. The caller owns both and must
   free the returned table and *blockout separately. lvq_kern casts the result to hold ints, which
   works because elements are 4 bytes. */
static float **Array_2Df(long long rows, long long cols, const char *name, void **blockout) {
    void *block;
    void **rp;
    long long i;
    /* Dividing instead of multiplying keeps the test itself from overflowing, and the bound leaves
       room for the factor 4 in byte offsets. Negative sizes end here too; main relies on that by
       passing -1 for a code count that does not fit. */
    if (rows < 0 || cols < 0 || (cols > 0 && rows > (long long)(SIZE_MAX / 8) / cols)) {
        fprintf(stderr, "Alloc2d error!\n");
        fprintf(stderr, "Array_2D Error : %s\n", name);
        exit(1);
    }
    block = calloc((rows * cols) != 0 ? (size_t)(rows * cols) : 1, 4);
    if (!block) {
        fprintf(stderr, "Alloc2d error!\n");
        fprintf(stderr, "Array_2D Error : %s\n", name);
        exit(1);
    }
    rp = calloc(rows ? (size_t)rows : 1, sizeof(void *));
    if (!rp) {
        free(block);
        fprintf(stderr, "Alloc2d error!\n");
        fprintf(stderr, "Array_2D Error : %s\n", name);
        exit(1);
    }
    /* Row i starts i * cols elements into the block: with 3 columns, row 2 starts at byte 24. */
    for (i = 0; i < rows; i++) rp[i] = (char *)block + (size_t)(i * cols) * 4;
    if (blockout) *blockout = block;
    return (float **)rp;
}

/* ---------------- random generator ---------------- */
static uint32_t randtbl[32] = {
    3,          0x9a319039, 0x32d9c024, 0x9b663182, 0x5da1f342, 0xde3b81e0, 0xdf0a6fb5,
    0xf103bc02, 0x48f340fb, 0x7449e56b, 0xbeb1dbb0, 0xab5c5918, 0x946554fd, 0x8c2e680f,
    0xeb3d799f, 0xb11ee0b7, 0x2d436b86, 0xda672e2a, 0x1588ca88, 0xe369735d, 0x904f35f7,
    0xd7158fd6, 0x6fa6f051, 0x616e6b96, 0xac94efdc, 0x36413f93, 0xc622c298, 0xf5a42ab8,
    0x8a88d77b, 0xf5ad9d0e, 0x8999220b, 0x27fb47b9};
/* The front index starts three words ahead of the rear one, and my_random moves both by one per
   call, so that gap holds around the ring of 31 words. */
static int rfront = 3, rrear = 0; /* indices into state words randtbl[1..31] */

static int my_random(void) {
    uint32_t *st = &randtbl[1];
    uint32_t v;
    /* Additive feedback: the first call adds word 0 into word 3, the next adds word 1 into word 4.
       The sum wraps modulo 2^32, which is why the state is unsigned. */
    st[rfront] += st[rrear];
    /* Dropping the low bit leaves 31 bits, so the int result is never negative and can be used
       directly with % ndata as an index. */
    v = st[rfront] >> 1;
    rfront++;
    if (rfront >= 31) {
        rfront = 0;
        /* No wrap test is needed for the rear index here: when the front passes the end, the rear
           moves from 27 to 28. */
        rrear++;
    } else {
        rrear++;
        if (rrear >= 31) rrear = 0;
    }
    return (int)v;
}

/* ---------------- command line ---------------- */
static void usage(void) {
    fprintf(stderr, "\nCodebook training program\n");
    fprintf(stderr, "\tcbtrain 1.0\n\n");
    fprintf(stderr, "\tUsage: cbtrain [options] datafile codefile\n\n");
    fprintf(stderr, "\tWhere [options] can be any of the following:\n");
    /* The bracketed values are the current settings, so options parsed before the mistake show up
       in place of the defaults. */
    fprintf(stderr, "\t-a [%4.2f] alpha\n", (double)alpha);
    fprintf(stderr, "\t-e [%4.2f] epsilon\n", (double)epsilon);
    fprintf(stderr, "\t-w [%4.2f] window size\n", (double)win);
    fprintf(stderr, "\t-c [%4d] No. vectors per class, 2, 4, 8, 16, 32 ...\n", codes);
    fprintf(stderr, "\t-l [%4d] LVQ training epoch\n", epoch);
    fprintf(stderr, "\t-g generating codebook by LBG (no LVQ)\n");
    fprintf(stderr, "\t-q retrain the codebook by LVQ (no LBG)\n");
    fprintf(stderr, "\t-N New LVQ algorithm by <Quennel>\n");
    fprintf(stderr, "\t-n [%d] No. of vectors in group\n", OptN);
    fprintf(stderr, "\t-v verbose\n");
    exit(1);
}

static void get_comline(int argc, char **argv) {
    int c;
    /* The leading + stops getopt at the first operand, so an option placed after the data file
       counts as an operand and fails the check for exactly two. atoi and atof turn text without a
       number into 0; main rejects the resulting -c 0 unless -q is given. */
    while ((c = getopt(argc, argv, "+a:e:l:w:c:n:Ngqv")) != -1) {
        switch (c) {
        case 'a': alpha = (float)atof(optarg); break;
        case 'e': epsilon = (float)atof(optarg); break;
        case 'w': win = (float)atof(optarg); break;
        case 'l': epoch = atoi(optarg); break;
        case 'c': codes = atoi(optarg); break;
        case 'n': OptN = atoi(optarg); break;
        case 'g': LBGonly++; break;
        case 'q': LVQonly++; break;
        case 'N': NewLVQ++; break;
        case 'v': verbose++; break;
        default: usage();
        }
    }
    if (argc - optind != 2) usage();
    DataFileName = argv[optind];
    CodeFileName = argv[optind + 1];
}

/* ---------------- strict vector-file reader ---------------- */
typedef struct {
    /* Holds the whole file, without a terminating NUL, so each scan must be bounded by len.
       vf_open allocates it and get_data frees it. */
    char *buf;
    size_t len;
    size_t pos;  /* offset of the line following the header line */
    int lineno;  /* line number of the line starting at pos */
} VFile;

/* Newline is left out because lines are split on it first. Carriage return is included, so files
   with CRLF line ends parse the same way. */
static int is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

/* Reads the input to its end into a growing buffer without asking for its size, so a pipe works as
   well as a regular file. */
static void vf_open(VFile *vf, const char *name) {
    FILE *f = fopen(name, "r");
    size_t cap = 65536, n;
    if (!f) {
        fprintf(stderr, "open %s failed!\n", name);
        exit(255);
    }
    vf->buf = malloc(cap);
    vf->len = 0;
    for (;;) {
        /* Growing before the read means fread is always asked for at least one byte, so a return
           of 0 can only be end of file or an error, which ferror then tells apart. */
        if (vf->len == cap) {
            cap *= 2;
            vf->buf = realloc(vf->buf, cap);
        }
        n = fread(vf->buf + vf->len, 1, cap - vf->len, f);
        if (n == 0) break;
        vf->len += n;
    }
    /* A read error (a directory, a failing device) is no empty file. */
    if (ferror(f)) {
        fprintf(stderr, "open %s failed!\n", name);
        exit(255);
    }
    fclose(f);
    vf->pos = 0;
    vf->lineno = 1;
}

/* Split the line [s,e) into tokens; returns count, fills up to max start/len pairs */
typedef struct {
    const char *s;
    size_t n;
} Tok;

/* Accepts a token only if all of it is a decimal integer within [lo, hi]. An empty token, a lone
   sign, a stray character or a value out of range returns 0 and leaves *out untouched. */
static int parse_int_tok(const char *s, size_t n, long long lo, long long hi, int *out) {
    size_t i = 0;
    int neg = 0;
    long long v = 0;
    if (n == 0) return 0;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    if (i >= n) return 0;
    for (; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') return 0;
        v = v * 10 + (s[i] - '0');
        /* The cap also keeps v * 10 + 9 far inside long long, so a token with any number of digits
           cannot overflow. */
        if (v > 4294967296LL) v = 4294967296LL; /* saturate, stays out of range */
    }
    if (neg) v = -v;
    if (v < lo || v > hi) return 0;
    *out = (int)v;
    return 1;
}

static int parse_float_tok(const char *s, size_t n, float *out) {
    char small[128];
    /* strtof needs a terminated string and tokens in the buffer have no NUL, hence the copy. Up to
       127 characters fit the stack array with the terminator; longer tokens go to the heap. */
    char *tmp = n < sizeof small ? small : malloc(n + 1);
    char *end;
    int ok;
    memcpy(tmp, s, n);
    tmp[n] = 0;
    *out = strtof(tmp, &end);
    /* The conversion must consume the whole token, so "1.5x" fails. Whatever strtof itself takes
       passes, including exponents, "inf" and "nan". */
    ok = (n > 0 && end == tmp + n);
    if (tmp != small) free(tmp);
    return ok;
}

/* Advance over one line starting at *p; returns line end (exclusive); *next is start of next line */
static size_t line_end(const VFile *vf, size_t p, size_t *next, int *has_lf) {
    const char *q = memchr(vf->buf + p, '\n', vf->len - p);
    if (q) {
        *next = (size_t)(q - vf->buf) + 1;
        *has_lf = 1;
        return (size_t)(q - vf->buf);
    }
    *next = vf->len;
    *has_lf = 0;
    /* Without a newline both the line end and *next are len, which ends the callers' loops after
       this last line. */
    return vf->len;
}

/* An empty range counts as blank, so empty lines and lines of only whitespace are skipped alike by
   the header search, the count and the reader. */
static int line_blank(const VFile *vf, size_t s, size_t e) {
    for (; s < e; s++)
        if (!is_ws(vf->buf[s])) return 0;
    return 1;
}

/* Skips leading blank lines, then takes the first other line as the dimension and leaves pos and
   lineno just behind it. For an empty line followed by "  12 ", it returns 12 and sets lineno to
   3, so later messages still give true file line numbers. */
static int vf_header(VFile *vf, const char *name) {
    size_t p = 0, next, e;
    int line = 1, has_lf, dim;
    for (;;) {
        if (p >= vf->len) {
            /* end of file met on this line */
            break;
        }
        e = line_end(vf, p, &next, &has_lf);
        if (!line_blank(vf, p, e)) {
            /* the header line: exactly one token */
            size_t s = p, ts, te;
            while (s < e && is_ws(vf->buf[s])) s++;
            ts = s;
            while (s < e && !is_ws(vf->buf[s])) s++;
            te = s;
            while (s < e && is_ws(vf->buf[s])) s++;
            /* s short of e means a second token on the line, which is rejected just like a bad
               number. */
            if (s != e || !parse_int_tok(vf->buf + ts, te - ts, 1, INT_MAX, &dim)) break;
            vf->pos = next;
            vf->lineno = line + 1;
            return dim;
        }
        if (!has_lf) {
            /* last line without LF, blank: EOF met on it */
            break;
        }
        p = next;
        line++;
    }
    fprintf(stderr, "ERROR: %s: line %d: the first line must hold the dimension, an integer of 1 or more\n",
            name, line);
    exit(255);
}

/* Counts the lines that hold vectors without moving pos, so get_data can read the same lines
   again. Both use line_blank, which keeps the count equal to the number of rows filled. */
static int VectorNum(const VFile *vf) {
    size_t p = vf->pos, next, e;
    int has_lf, n = 0;
    while (p < vf->len) {
        e = line_end(vf, p, &next, &has_lf);
        if (!line_blank(vf, p, e)) n++;
        p = next;
    }
    return n;
}

/* Fills m and labels from the lines after the header and returns the largest label, or -1 if there
   is no vector or no label above -1. Any malformed line ends the program. */
static int get_data(VFile *vf, const char *name, float **m, int *labels, int count, int d) {
    size_t p = vf->pos, next, e;
    int has_lf, line = vf->lineno, i = 0, maxl = -1;
    while (i < count && p < vf->len) {
        e = line_end(vf, p, &next, &has_lf);
        if (!line_blank(vf, p, e)) {
            size_t s = p;
            int ntok = 0, ok = 1, lab = 0;
            while (1) {
                size_t ts;
                while (s < e && is_ws(vf->buf[s])) s++;
                if (s >= e) break;
                ts = s;
                while (s < e && !is_ws(vf->buf[s])) s++;
                /* A token's position decides its meaning: the first d are components, the next is
                   the label, and anything further is an error. With d = 2, "0.5 1.5 3" stores 0.5
                   and 1.5 with label 3. */
                if (ntok < d) {
                    float v;
                    if (!parse_float_tok(vf->buf + ts, s - ts, &v)) {
                        ok = 0;
                        break;
                    }
                    m[i][ntok] = v;
                } else if (ntok == d) {
                    if (!parse_int_tok(vf->buf + ts, s - ts, INT_MIN, INT_MAX, &lab)) {
                        ok = 0;
                        break;
                    }
                } else {
                    ok = 0;
                    break;
                }
                ntok++;
            }
            /* ok is still 1 when a line merely ends too early, so the token count has to be tested
               as well. */
            if (!ok || ntok != d + 1) {
                fprintf(stderr, "ERROR: %s: line %d: expected %d numbers and a class label\n", name, line, d);
                exit(255);
            }
            labels[i] = lab;
            if (lab > maxl) maxl = lab;
            i++;
        }
        p = next;
        line++;
    }
    /* The reader gives up the text here, so VectorNum and vf_header must have run on this input
       before. */
    free(vf->buf);
    vf->buf = NULL;
    return maxl;
}

/* ---------------- writer ---------------- */
static int write_book(FILE *f, float **book, int *cls, int n, int d) {
    int i, k;
    /* Same layout that vf_header and get_data accept, so a written book can be loaded again with
       -q. %f keeps six decimals, so a reloaded book starts from rounded values. */
    if (fprintf(f, "%d\n", d) < 0) return 0;
    for (i = 0; i < n; i++) {
        for (k = 0; k < d; k++)
            if (fprintf(f, "%f ", (double)book[i][k]) < 0) return 0;
        if (fprintf(f, "%d\n", cls[i]) < 0) return 0;
    }
    return 1;
}

static void Output_CodeBook(float **book, int *cls, int n, int d) {
    struct stat st;
    int exists = stat(CodeFileName, &st) == 0;
    /* An existing target that is no regular file, such as a device or a pipe, is written in place,
       because a rename would replace the node itself. */
    if (exists && !S_ISREG(st.st_mode)) {
        FILE *f = fopen(CodeFileName, "w");
        int ok;
        if (!f) {
            fprintf(stderr, "open %s failed!\n", CodeFileName);
            exit(255);
        }
        ok = write_book(f, book, cls, n, d);
        /* Output is buffered, so a full disk may show up only at the flush or the close. Both
           results count towards success. */
        if (fflush(f) != 0) ok = 0;
        if (fclose(f) != 0) ok = 0;
        if (!ok) {
            fprintf(stderr, "write %s failed!\n", CodeFileName);
            exit(255);
        }
        return;
    }
    {
        const char *slash = strrchr(CodeFileName, '/');
        /* The prefix length includes the slash: "out/book" gives 4 and a temporary name under
           "out/". Staying in the target's directory keeps the rename within one file system. */
        size_t dl = slash ? (size_t)(slash - CodeFileName) + 1 : 0;
        char *tmpl = malloc(dl + 32);
        int fd, ok;
        mode_t mode;
        FILE *f;
        memcpy(tmpl, CodeFileName, dl);
        strcpy(tmpl + dl, ".oracle-tmp-XXXXXX");
        fd = mkstemp(tmpl);
        if (fd < 0) {
            fprintf(stderr, "open %s failed!\n", CodeFileName);
            exit(255);
        }
        /* mkstemp creates the file readable by its owner only, so the mode is set by hand: that of
           the old file, or what a plain create would give. */
        if (exists)
            mode = st.st_mode & 07777;
        else {
            /* umask can only be read by setting it, so the old value is put straight back. A umask
               of 022 gives mode 0644. */
            mode_t um = umask(0);
            umask(um);
            mode = 0666 & ~um;
        }
        fchmod(fd, mode);
        f = fdopen(fd, "w");
        ok = f != NULL;
        if (ok) {
            ok = write_book(f, book, cls, n, d);
            if (fflush(f) != 0) ok = 0;
            if (fclose(f) != 0) ok = 0;
        }
        /* The rename comes only after a complete write and close, so a failure up to this point
           leaves an existing book as it was. */
        if (ok && rename(tmpl, CodeFileName) != 0) ok = 0;
        if (!ok) {
            unlink(tmpl);
            fprintf(stderr, "write %s failed!\n", CodeFileName);
            exit(255);
        }
        free(tmpl);
    }
}

/* ---------------- LBG ---------------- */
static int winning_cell(float **book, const float *x, int n, int dim, float *dist) {
    int best = 0, i, k;
    /* If no squared distance falls below SENT, the result is cell 0 with SENT as its distance. */
    ext bd = (ext)SENT;
    for (i = 0; i < n; i++) {
        ext s = 0;
        for (k = 0; k < dim; k++) {
            ext df = (ext)book[i][k] - (ext)x[k];
            /* The sum stays in extended precision over all components and is rounded once, at
               *dist. The LVQ searches round to float after each component instead, so the two
               forms are not interchangeable. */
            s = s + df * df;
        }
        /* The strict comparison gives a tie to the lower index. */
        if (s < bd) {
            bd = s;
            best = i;
        }
    }
    *dist = (float)bd;
    return best;
}

static void centroid(float **data, float *code, const int *labels, int nvec, int dim, int cell) {
    float *AvgBuf = Array_1D(dim, "AvgBuf");
    int t, k, cnt = 0;
    for (k = 0; k < dim; k++) AvgBuf[k] = 0.0f;
    for (t = 0; t < nvec; t++) {
        if (labels[t] != cell) continue;
        /* The running sum is cut to float after each vector, so the result depends on the order of
           the data. Split_Codebook sums in extended precision instead. */
        for (k = 0; k < dim; k++) AvgBuf[k] = (float)((ext)AvgBuf[k] + (ext)data[t][k]);
        cnt++;
    }
    /* A cell that won no vector keeps its old code, which also avoids dividing by zero. */
    if (cnt != 0)
        for (k = 0; k < dim; k++) code[k] = (float)((ext)AvgBuf[k] / (ext)cnt);
    free(AvgBuf);
}

/* Alternates between assigning each vector to its nearest code and moving each code to the mean of
   its vectors. book is changed in place. */
static ext LBG_Codebook(float **book, float **data, int n, int nvec, int dim) {
    int iter = 0, t, i;
    float prev = SENT;
    int *labels = Array_1D(nvec, "labels");
    ext D;
    for (;;) {
        D = 0;
        for (t = 0; t < nvec; t++) {
            float d;
            labels[t] = winning_cell(book, data[t], n, dim, &d);
            D = D + (ext)d * (ext)d;
        }
        D = D / ((ext)nvec * (ext)dim);
        /* Stops once D no longer falls, before the codes move again. prev is the float-rounded D
           of the last pass while D is extended, so the rounding of prev takes part in the
           decision. */
        if ((ext)prev - D < (ext)1e-30) break;
        for (i = 0; i < n; i++) centroid(data, book[i], labels, nvec, dim, i);
        iter++;
        prev = (float)D;
        if (verbose > 1) fprintf(stderr, "VQ error %f\n", (double)D);
        /* Caps the work at 100 moves of the codes. On this exit the returned D was measured before
           the last move. */
        if (iter > 99) break;
    }
    free(labels);
    return D;
}

/* Starts from the mean of all vectors in row 0, then doubles the number of codes and refines them
   with LBG_Codebook after each doubling. */
static void Split_Codebook(float **book, float **cls, int req, int nvec, int dim) {
    int k, j, n, t;
    for (k = 0; k < dim; k++) {
        ext s = 0;
        for (t = 0; t < nvec; t++) s = s + (ext)cls[t][k];
        book[0][k] = (float)(s / (ext)nvec);
    }
    n = 1;
    if (req <= 1) return;
    do {
        for (j = 0; j < n; j++)
            for (k = 0; k < dim; k++) {
                float v = book[j][k];
                /* The offset is relative to the component: 2 splits into about 2.00002 and
                   1.99998, while a component of 0 stays equal in both halves. v is saved first
                   because row j is overwritten. */
                ext p = (ext)v * (ext)1e-5;
                book[j + n][k] = (float)((ext)v + p);
                book[j][k] = (float)((ext)v - p);
            }
        n *= 2;
        if (verbose) fprintf(stderr, "Current code vector number: %d\n", n);
        LBG_Codebook(book, cls, n, nvec, dim);
    } while ((long long)req >= 2LL * n);
}

static void lbg_engine(float **data, int *dcls, int nd, int dim, int c, float **onebook, int req) {
    int i, cnt = 0, r = 0;
    void *blk;
    float **OneClass;
    for (i = 0; i < nd; i++)
        if (dcls[i] == c) cnt++;
    /* The vectors of class c are copied into a matrix of their own so that Split_Codebook can
       treat them as a full data set. The copy can go afterwards, since the result is in onebook. */
    OneClass = Array_2Df(cnt, dim, "OneClass", &blk);
    for (i = 0; i < nd; i++)
        if (dcls[i] == c) {
            memcpy(OneClass[r], data[i], sizeof(float) * (size_t)dim);
            r++;
        }
    if (verbose) fprintf(stderr, "VQLBG for class %d\n", c);
    Split_Codebook(onebook, OneClass, req, cnt, dim);
    free(blk);
    free(OneClass);
}

/* ---------------- LVQ ---------------- */
static int min_distance(const float *v, int n) {
    /* Needs n of at least 1, as element 0 is the first candidate. Ties go to the lower index. */
    int b = 0, i;
    for (i = 1; i < n; i++)
        if (v[i] < v[b]) b = i;
    return b;
}

/* cbfit -v's epoch lines (fit_oracle sets it): the vectors whose nearest code
   before the step carries another label, over the epoch's draws */
static int epoch_lines = 0;
/* Cleared only by epoch_line when it prints. lvq_engine adds to it whether or not the lines are
   on, lvq_kern only when they are. */
static long long epoch_errors = 0;

/* Rounds to float after each component, like the distance loops of the training functions, so it
   ranks codes the way they do. It changes no code and draws no random number, so counting errors
   leaves training unaffected. */
static int nearest_of_all(float **book, int ncode, const float *x, int dim) {
    int b = 0, i, k;
    float bd = 0;
    for (i = 0; i < ncode; i++) {
        ext df = (ext)book[i][0] - (ext)x[0];
        float d = (float)(df * df);
        for (k = 1; k < dim; k++) {
            df = (ext)book[i][k] - (ext)x[k];
            d = (float)((ext)d + df * df);
        }
        if (i == 0 || d < bd) {
            bd = d;
            b = i;
        }
    }
    return b;
}

static void epoch_line(long long total, long long t, int ndata, int ep, long long drawn) {
    /* t counts down, so total - t is the number of steps done, this one included. With 100 vectors
       and 10 epochs, t = 900 means 100 steps and prints epoch 1. */
    if (!epoch_lines || (total - t) % ndata != 0) return;
    fprintf(stderr, "epoch %lld of %d: errors %lld of %lld\n", (total - t) / ndata, ep, epoch_errors,
            drawn);
    epoch_errors = 0;
}

/* Each step draws one vector, finds its two nearest codes and moves them according to their
   labels. Only book changes; the labels of codes and data stay fixed. */
static void lvq_engine(float **book, float **data, int *ccls, int *dcls, int ncode, int ndata, int dim,
                       float a, float e, float w, int ep) {
    long long total = (long long)ndata * (long long)ep, t;
    float T = (float)total;
    int epn = 1, cnt1 = 0, cnt2 = 0, cnt3 = 0;
    float ratio = 0.0f;
    float *CurrDist = Array_1D(ncode, "CurrDist");
    int *Index = Array_1D(ncode < 2 ? 2 : ncode, "Index");
    /* total is 0 without data or epochs. Skipping the loop then also avoids the modulo by ndata
       and the division by T. */
    if (total > 0) {
        for (t = total - 1; t >= 0; t--) {
            int l, j, k, i1, i2, y;
            ext G, thr;
            float W, d1, d2;
            const float *x;
            /* This runs before the step's own update, so the last step of an epoch is counted with
               the next one. epoch_line, called after the update, does include it. */
            if (t % ndata == 0) {
                if (verbose) {
                    fprintf(stderr, "Epoch %d, Vector Updated %d %d %d\n", epn, cnt1, cnt2, cnt3);
                    epn++;
                }
                cnt1 = cnt2 = cnt3 = 0;
            }
            /* Draws are made with replacement, so an epoch is ndata draws, not one visit to each
               vector. */
            l = my_random() % ndata;
            x = data[l];
            y = dcls[l];
            /* The step size falls linearly to 0: with a = 0.05 and 1000 steps, t = 500 gives about
               0.025. At the last step, t = 0, it moves nothing. */
            G = ((ext)t * (ext)a) / (ext)T;
            /* The window narrows along with it, from about w + 0.05 down to 0.05. With w = 0.4, t
               = 500 of 1000 gives about 0.25. */
            W = (float)((ext)t * (ext)w / (ext)T + (ext)0.05);
            for (j = 0; j < ncode; j++) {
                const float *c = book[j];
                ext df = (ext)c[0] - (ext)x[0];
                CurrDist[j] = (float)(df * df);
                for (k = 1; k < dim; k++) {
                    df = (ext)c[k] - (ext)x[k];
                    CurrDist[j] = (float)((ext)CurrDist[j] + df * df);
                }
            }
            i1 = min_distance(CurrDist, ncode);
            epoch_errors += ccls[i1] != y;
            Index[0] = i1;
            d1 = CurrDist[i1];
            /* Hiding the winner makes the second search return the runner-up. With a single code
               both searches return index 0. */
            CurrDist[i1] = SENT;
            i2 = min_distance(CurrDist, ncode);
            Index[1] = i2;
            d2 = CurrDist[i2];
            /* When d2 is 0 the division is skipped and ratio keeps its value from the step before,
               or 0 at the start. */
            if (d2 != 0) ratio = (float)((ext)d1 / (ext)d2);
            thr = ((ext)1 - (ext)W) / ((ext)1 + (ext)W);
            {
                float *c1 = book[i1], *c2 = book[i2];
                /* A ratio near 1 means x lies about midway between the two codes. With W = 0.25
                   thr is 0.6, so squared distances 3 and 4 (0.75) pass and 1 and 4 (0.25) do not. */
                if (thr < (ext)ratio) {
                    /* Exactly one of the two codes must carry the label of x. That one moves
                       towards x and the other moves away, by the same fraction G. */
                    if (ccls[i1] == y && ccls[i2] != y) {
                        for (k = 0; k < dim; k++) {
                            c1[k] = (float)((ext)c1[k] + ((ext)x[k] - (ext)c1[k]) * G);
                            c2[k] = (float)((ext)c2[k] - ((ext)x[k] - (ext)c2[k]) * G);
                        }
                        cnt1++;
                    } else if (ccls[i1] != y && ccls[i2] == y) {
                        for (k = 0; k < dim; k++) {
                            c1[k] = (float)((ext)c1[k] - ((ext)x[k] - (ext)c1[k]) * G);
                            c2[k] = (float)((ext)c2[k] + ((ext)x[k] - (ext)c2[k]) * G);
                        }
                        cnt2++;
                    }
                }
                /* Applies whatever the window test said, and cannot follow one of the moves above,
                   since those need exactly one matching label. Both codes move towards x, with the
                   step scaled down by e. */
                if (ccls[i1] == ccls[i2] && ccls[i1] == y) {
                    for (k = 0; k < dim; k++) {
                        c1[k] = (float)((ext)c1[k] + (((ext)x[k] - (ext)c1[k]) * G) * (ext)e);
                        c2[k] = (float)((ext)c2[k] + (((ext)x[k] - (ext)c2[k]) * G) * (ext)e);
                    }
                    cnt3++;
                }
            }
            epoch_line(total, t, ndata, ep, ndata);
        }
    }
    free(CurrDist);
    free(Index);
}

/* Each step draws a group of OptN vectors and compares classes by the sum, over the group, of the
   distances to each class's nearest code. Either the wrong winning class is pushed away and the
   right one pulled in, or two right codes are fine-tuned. */
static void lvq_kern(float **book, float **data, int *ccls, int *dcls, int ncode, int ndata, int dim,
                     float a, float e, float w, int ep) {
    long long total = (long long)ndata * (long long)ep, t;
    float T = (float)total;
    int epn = 1, cntw = 0, cnte = 0, K, i;
    float *CurrDist, *AccuDist;
    int **NCode;
    void *nblk;
    int *Members;
    (void)w;
    K = ccls[0];
    for (i = 1; i < ncode; i++)
        if (ccls[i] > K) K = ccls[i];
    /* Keeps K at 0 or more, so the per-class tables have a column 0 even if all code labels are
       negative. */
    if (K < 0) K = 0;
    CurrDist = Array_1D(ncode, "CurrDist");
    AccuDist = Array_1D((long long)K + 1, "AccuDist");
    NCode = (int **)Array_2Df((long long)OptN + 1, (long long)K + 1, "NCode", &nblk);
    Members = Array_1D(OptN > 1 ? OptN : 1, "Members");
    if (total > 0) {
        for (t = total - 1; t >= 0; t--) {
            int j, c, k, y, wc;
            ext G;
            float best;
            if (t % ndata == 0) {
                if (verbose) {
                    fprintf(stderr, "Epoch %d, Vector Updated %d %d\n", epn, cntw, cnte);
                    epn++;
                }
                cntw = cnte = 0;
            }
            /* The first member fixes the class that the rest of the group should share. */
            Members[0] = my_random() % ndata;
            if (OptN > 1) {
                long long L = 100LL * K;
                for (j = 1; j < OptN; j++) {
                    long long att = 0;
                    for (;;) {
                        int r = my_random() % ndata;
                        Members[j] = r;
                        /* The limit is tested before the class, so on giving up, the last draw
                           stays in the group whatever its class. With K = 1 that is the 102nd
                           draw. The extra draws also advance the shared generator. */
                        if (att > L) {
                            fprintf(stderr, "No more same class vectors found!\n");
                            break;
                        }
                        if (dcls[r] == dcls[Members[0]]) break;
                        att++;
                    }
                }
            }
            G = ((ext)a * (ext)t) / (ext)T;
            /* Counted before any code moves, to match the count in lvq_engine. */
            if (epoch_lines)
                for (j = 0; j < OptN; j++)
                    epoch_errors += ccls[nearest_of_all(book, ncode, data[Members[j]], dim)] !=
                                    dcls[Members[j]];
            /* Class 0 is not scored; its entry only sets the bar that a real class must beat. */
            AccuDist[0] = SENT;
            for (c = 1; c <= K; c++) {
                AccuDist[c] = 0;
                for (j = 0; j < OptN; j++) {
                    const float *x = data[Members[j]];
                    /* A class without codes keeps SENT here, so its sum cannot fall below the bar
                       and it cannot win. */
                    float bd = SENT;
                    int bi = 0;
                    for (i = 0; i < ncode; i++) {
                        if (ccls[i] != c) continue;
                        {
                            const float *d = book[i];
                            ext df = (ext)d[0] - (ext)x[0];
                            float ee = (float)(df * df);
                            for (k = 1; k < dim; k++) {
                                df = (ext)d[k] - (ext)x[k];
                                ee = (float)((ext)ee + df * df);
                            }
                            if (ee < bd) {
                                bd = ee;
                                bi = i;
                            }
                        }
                    }
                    AccuDist[c] = (float)((ext)AccuDist[c] + (ext)bd);
                    /* Remembers which code of class c was nearest to member j, so the update below
                       can reach it without a new search. */
                    NCode[j][c] = bi;
                }
            }
            best = AccuDist[0];
            wc = 0;
            for (c = 1; c <= K; c++)
                if (AccuDist[c] < best) {
                    best = AccuDist[c];
                    wc = c;
                }
            y = dcls[Members[0]];
            if (wc != y) {
                /* Column 0 of NCode is never written after its zeroed allocation. A negative
                   label, like a wc of 0, therefore selects code 0. */
                int ycol = y < 0 ? 0 : y;
                for (j = 0; j < OptN; j++) {
                    const float *x = data[Members[j]];
                    float *wv = book[NCode[j][wc]];
                    float *vv = book[NCode[j][ycol]];
                    ext dw = 0, dv = 0;
                    /* Both distances are computed afresh because an earlier member of the group
                       may already have moved these codes. */
                    for (k = 0; k < dim; k++) {
                        ext df = (ext)wv[k] - (ext)x[k];
                        dw = dw + df * df;
                    }
                    for (k = 0; k < dim; k++) {
                        ext df = (ext)vv[k] - (ext)x[k];
                        dv = dv + df * df;
                    }
                    /* Only members that really lie nearer to the wrong code cause a move. If both
                       pointers name the same code, the distances are equal and nothing happens. */
                    if (dv > dw) {
                        cntw++;
                        for (k = 0; k < dim; k++) {
                            wv[k] = (float)((ext)wv[k] - ((ext)x[k] - (ext)wv[k]) * G);
                            vv[k] = (float)((ext)vv[k] + ((ext)x[k] - (ext)vv[k]) * G);
                        }
                    }
                }
            } else {
                /* When the right class wins, only the first member is used, and its two nearest
                   codes move only if both carry its label. */
                const float *x = data[Members[0]];
                int i1, i2;
                for (i = 0; i < ncode; i++) {
                    const float *d = book[i];
                    ext df = (ext)d[0] - (ext)x[0];
                    CurrDist[i] = (float)(df * df);
                    for (k = 1; k < dim; k++) {
                        df = (ext)d[k] - (ext)x[k];
                        CurrDist[i] = (float)((ext)CurrDist[i] + df * df);
                    }
                }
                i1 = min_distance(CurrDist, ncode);
                CurrDist[i1] = SENT;
                i2 = min_distance(CurrDist, ncode);
                if (ccls[i2] == ccls[i1] && y == ccls[i1]) {
                    float *c1 = book[i1], *c2 = book[i2];
                    for (k = 0; k < dim; k++) {
                        c1[k] = (float)((ext)c1[k] + (((ext)x[k] - (ext)c1[k]) * G) * (ext)e);
                        c2[k] = (float)((ext)c2[k] + (((ext)x[k] - (ext)c2[k]) * G) * (ext)e);
                    }
                    cnte++;
                }
            }
            /* Each step counted OptN vectors, so the epoch's total is ndata * OptN. */
            epoch_line(total, t, ndata, ep, (long long)ndata * OptN);
        }
    }
    free(CurrDist);
    free(AccuDist);
    free(nblk);
    free(NCode);
    free(Members);
}

/* ---------------- driver ---------------- */
int main(int argc, char **argv) {
    VFile df, cf;
    int DataDim, DataNum, ClassNum, CodeDim, CodeNum, c, r;
    long long cn64;
    float **DataMatrix, **OneBook, **CodeBook;
    int *DataClass, *CodeClass;
    void *b1, *b2, *b3;
    uint32_t sbits = 0x7149f2ca;
    /* Copying the bits fixes the exact float value, with no decimal conversion in between. It has
       to happen before any search or training call. */
    memcpy(&SENT, &sbits, 4);

#ifdef ORACLE_RANDTEST
    {
        /* This build prints the first 1000 random numbers and exits before reading the command
           line, so the generator can be compared on its own. */
        int i;
        for (i = 1; i <= 1000; i++) printf("%d %d\n", i, my_random());
        return 0;
    }
#endif

    get_comline(argc, argv);
    vf_open(&df, DataFileName);
    DataDim = vf_header(&df, DataFileName);
    DataNum = VectorNum(&df);
    DataMatrix = Array_2Df(DataNum, DataDim, "DataMatrix", &b1);
    DataClass = Array_1D(DataNum, "DataClass");
    /* ClassNum is the largest label, not a count of distinct ones; training then covers classes 1
       to ClassNum. */
    ClassNum = get_data(&df, DataFileName, DataMatrix, DataClass, DataNum, DataDim);
    if (verbose) fprintf(stderr, "%d vector loaded, %d class\n", DataNum, ClassNum);
    if (!LVQonly && codes == 0) {
        fprintf(stderr, "ERROR: -c needs 1 or more code vectors per class\n");
        exit(1);
    }
    /* With -q the code file is both input and output. It is read fully here and replaced only at
       the end. */
    if (LVQonly) {
        vf_open(&cf, CodeFileName);
        CodeDim = vf_header(&cf, CodeFileName);
        if (CodeDim != DataDim) {
            fprintf(stderr, "ERROR: CodeDim != DataDim\n");
            exit(255);
        }
        CodeNum = VectorNum(&cf);
        cn64 = CodeNum;
    } else {
        /* Multiplied in 64 bits so that a product too large for int can be detected below. */
        cn64 = (long long)ClassNum * (long long)codes;
        CodeDim = DataDim;
    }
    OneBook = Array_2Df(codes, CodeDim, "OneBook", &b2);
    if (cn64 < INT_MIN || cn64 > INT_MAX) cn64 = -1; /* does not fit: CodeBook allocation fails */
    CodeNum = (int)cn64;
    CodeBook = Array_2Df(CodeNum, CodeDim, "CodeBook", &b3);
    CodeClass = Array_1D(CodeNum, "CodeClass");
    if (!LVQonly) {
        for (c = 1; c <= ClassNum; c++) {
            /* OneBook is reused for each class, so its rows must be copied out before the next
               call. */
            lbg_engine(DataMatrix, DataClass, DataNum, DataDim, c, OneBook, codes);
            for (r = 0; r < codes; r++) {
                /* Class c fills rows (c - 1) * codes up to c * codes - 1: with 8 codes, class 3
                   gets rows 16 to 23. */
                memcpy(CodeBook[(c - 1) * codes + r], OneBook[r], sizeof(float) * (size_t)DataDim);
                CodeClass[(c - 1) * codes + r] = c;
            }
        }
    } else {
        int cmax = get_data(&cf, CodeFileName, CodeBook, CodeClass, CodeNum, CodeDim);
        /* lvq_kern sizes its per-class tables by the largest code label and indexes them by data
           labels, so a larger data label would run past their end. */
        if (ClassNum > cmax) {
            fprintf(stderr, "ERROR: too many classes in data file!\n");
            exit(255);
        }
    }
    if (!LBGonly) {
        /* Both training functions take the first code for granted: min_distance starts from
           element 0 and lvq_kern reads ccls[0]. */
        if (CodeNum == 0) {
            fprintf(stderr, "ERROR: no code vectors to train\n");
            exit(255);
        }
        if (!NewLVQ)
            lvq_engine(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, CodeDim, alpha, epsilon,
                       win, epoch);
        else
            lvq_kern(CodeBook, DataMatrix, CodeClass, DataClass, CodeNum, DataNum, CodeDim, alpha, epsilon,
                     win, epoch);
    }
    Output_CodeBook(CodeBook, CodeClass, CodeNum, CodeDim);
    free(CodeClass);
    free(DataClass);
    /* Each matrix needs two frees, one for its element block and one for its row table. */
    free(b3);
    free(CodeBook);
    free(b1);
    free(DataMatrix);
    free(b2);
    free(OneBook);
    return 0;
}
