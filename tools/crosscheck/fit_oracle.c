/* Second implementation of cbfit, written for cross-checking: labels as they
 * stand, exactly N code vectors per class, and the LVQ family (lvq1, olvq1,
 * glvq, grlvq, gmlvq) beside the program's rules, which come from oracle.c.
 * Build: gcc -O2 -ffp-contract=off -o fit_oracle fit_oracle.c -lm
 * Literal arithmetic as in oracle.c: float storage, long double for every
 * compound expression, operations in the order they are written.
 *
 *   fit_oracle [cbfit options] datafile codefile
 *   fit_oracle --compare-metric A B   0 when the two metric files agree (rule,
 *                                     dim, rank and every lambda or omega value
 *                                     bit for bit; tau is not compared)
 */
#define main oracle_main
#include "oracle.c"
#undef main

#include <getopt.h>
#include <math.h>

/* The order must match rule_names, because the value indexes that table both when --rule is parsed
   and when a metric file is written or checked. */
enum { R_WINDOW, R_GROUP, R_LBG, R_LVQ1, R_OLVQ1, R_GLVQ, R_GRLVQ, R_GMLVQ };
static const char* rule_names[] = {"window", "group", "lbg",   "lvq1",
                                   "olvq1",  "glvq",  "grlvq", "gmlvq"};

/* Exit status 2 keeps a bad command line or a file failure apart from the 255 that refuse and the
   final range checks give. */
static void die(const char* what) {
    fprintf(stderr, "fit_oracle: %s\n", what);
    exit(2);
}

/* A start that does not fit the run, as cbfit refuses it. */
static void refuse(const char* what) {
    fprintf(stderr, "fit_oracle: %s\n", what);
    exit(255);
}

/* The generator's seeding: the state words from a linear congruential
 * recurrence, front 3 ahead of rear, then 310 draws thrown away. */
static void my_srandom(uint32_t seed) {
    /* The 31 state words start at randtbl[1], so slot 0 is left alone. The recurrence relies on
       uint32_t wrapping: seed 1 gives st[1] = 1103515245 + 12345 = 1103527590. */
    uint32_t* st = &randtbl[1];
    int i;
    st[0] = seed;
    for (i = 1; i < 31; i++)
        st[i] = 1103515245u * st[i - 1] + 12345u;
    rfront = 3;
    rrear = 0;
    /* 310 draws are ten passes over the 31 words, which mixes the nearly linear start before the
       first draw that counts. */
    for (i = 0; i < 310; i++)
        my_random();
}

/* ---------------- exactly N code vectors of one class ---------------- */
static int same_vector(const float* a, const float* b, int dim) {
    int k;
    /* Compares by value, not by bits: 0 and -0 are the same, while a vector holding a NaN equals
       nothing, not even itself. */
    for (k = 0; k < dim; k++)
        if (!(a[k] == b[k]))
            return 0;
    return 1;
}

/* Writes the class's rows into out (room for N); returns how many. */
static int design_class(float** cls, int cnt, int dim, int N, float** out, int label) {
    int ndist = 0, t, s, P, n;
    /* A row counts as distinct when no earlier row equals it, so duplicates are counted once, at
       their first appearance. */
    for (t = 0; t < cnt; t++) {
        for (s = 0; s < t; s++)
            if (same_vector(cls[s], cls[t], dim))
                break;
        if (s == t)
            ndist++;
    }
    /* With fewer distinct rows than codes wanted, the rows themselves become the codebook, in
       order of first appearance. The result is then below N, so the caller has to go by the
       returned count. */
    if (ndist < N) {
        int r = 0;
        for (t = 0; t < cnt; t++) {
            for (s = 0; s < t; s++)
                if (same_vector(cls[s], cls[t], dim))
                    break;
            if (s == t)
                memcpy(out[r++], cls[t], sizeof(float) * (size_t)dim);
        }
        fprintf(stderr, "fit_oracle: warning: class %d short: %d\n", label, ndist);
        return ndist;
    }
    /* P becomes the largest power of two not above N, the size the splitting design starts from.
       For N = 6 it stops at 4, since 8 > 6. The 2LL keeps the doubling from overflowing int. */
    P = 1;
    while (2LL * P <= N)
        P *= 2;
    Split_Codebook(out, cls, P, cnt, dim);
    n = P;
    /* The gap from P to N is closed one code at a time, with LBG run over the whole codebook after
       each addition: for N = 6 the sizes go 4, 5, 6. */
    while (n < N) {
        ext* D = calloc((size_t)n, sizeof(ext));
        int best = 0, i, k;
        for (t = 0; t < cnt; t++) {
            float d;
            i = winning_cell(out, cls[t], n, dim, &d);
            /* The cell's score sums the squares of d, so one far row outweighs several near ones:
               a single d of 3 adds 9, three of 1 add only 3. */
            D[i] = D[i] + (ext)d * (ext)d;
        }
        /* The strict comparison leaves a tie with the lowest index. */
        for (i = 1; i < n; i++)
            if (D[i] > D[best])
                best = i;
        free(D);
        /* The worst cell's code is split in two by a relative step of 1e-5: a component of 2
           becomes 2.00002 in the new row and 1.99998 in the old one. v is read first because both
           results need the value before the split. A zero component stays zero in both. */
        for (k = 0; k < dim; k++) {
            float v = out[best][k];
            ext p = (ext)v * (ext)1e-5;
            out[n][k] = (float)((ext)v + p);
            out[best][k] = (float)((ext)v - p);
        }
        n++;
        LBG_Codebook(out, cls, n, cnt, dim);
    }
    return n;
}

/* ---------------- the LVQ family ---------------- */
typedef struct {
    /* rank stays 0 when there is no omega. omega is stored row by row, entry (r, j) at r * dim +
       j. */
    int rule, dim, rank;
    float* lambda; /* grlvq: dim */
    float* omega;  /* gmlvq: rank x dim */
} Met;

/* main sets these before it calls family. alpha_f is the starting rate, and for olvq1 also the
   ceiling of each code's own rate. */
static float alpha_f, rrate_f, beta_f;
static int sigmoid_act = 0;

/* Squared distance under the rule's metric, returned without rounding to float. For gmlvq it is
   the squared length of omega times (x - w): a single row (1, 2) and a difference (3, -1) give p =
   1 and s = 1. proj, when not NULL, must have room for rank values and is filled only in that
   branch. */
static ext gdist(const Met* m, const float* x, const float* w, ext* proj) {
    int j, r, d = m->dim;
    ext s = 0;
    if (m->rule == R_GLVQ) {
        for (j = 0; j < d; j++) {
            ext df = (ext)x[j] - (ext)w[j];
            s = s + df * df;
        }
    } else if (m->rule == R_GRLVQ) {
        for (j = 0; j < d; j++) {
            ext df = (ext)x[j] - (ext)w[j];
            s = s + (ext)m->lambda[j] * (df * df);
        }
    } else {
        for (r = 0; r < m->rank; r++) {
            ext p = 0;
            for (j = 0; j < d; j++)
                p = p + (ext)m->omega[r * d + j] * ((ext)x[j] - (ext)w[j]);
            if (proj)
                proj[r] = p;
            s = s + p * p;
        }
    }
    return s;
}

/* Trains book and the metric in place, one randomly drawn vector per step, for ndata * ep steps.
   ccls and dcls must use the same class numbering, since labels are compared directly. */
static void family(float** book, int* ccls, int ncode, float** data, int* dcls, int ndata, int dim,
                   int ep, Met* m) {
    long long total = (long long)ndata * (long long)ep, t;
    /* A float holds whole numbers exactly only up to 2^24, so a larger total may be rounded here,
       and both rates divide by the rounded value. */
    float T = (float)total;
    float* rate = NULL;
    int d = dim, R = m->rank;
    /* pp and pm hold the projections of the two winners. nw holds both new prototypes, the
       own-class one in the first d places and the other from d on. nm holds the new metric until
       it can be normalised. */
    ext* pp = calloc((size_t)(R > 0 ? R : 1), sizeof(ext));
    ext* pm = calloc((size_t)(R > 0 ? R : 1), sizeof(ext));
    ext* nw = calloc((size_t)d * 2, sizeof(ext));
    ext* nm = calloc((size_t)(R > 0 ? R * d : d), sizeof(ext));
    float* cd = calloc((size_t)ncode, sizeof(float));
    int i;
    long long errors = 0; /* -v: steps whose nearest code has another label */
    ext cost = 0;         /* -v: the sum of f(mu) */
    if (m->rule == R_OLVQ1) {
        rate = calloc((size_t)ncode, sizeof(float));
        for (i = 0; i < ncode; i++)
            rate[i] = alpha_f;
    }
    /* t counts down, so the rates fall linearly to zero. With 1000 steps and alpha 0.05 the first
       step uses G = 999 * 0.05 / 1000 = 0.04995 and the last uses 0. */
    for (t = total - 1; t >= 0; t--) {
        /* Each step takes exactly one draw, with replacement, even if the step is skipped later,
           so the sequence of samples depends only on the generator state and ndata. */
        int l = my_random() % ndata, j, k, y = dcls[l];
        const float* x = data[l];
        ext G = ((ext)t * (ext)alpha_f) / (ext)T;
        /* The one-pass loop lets continue end the update early and still reach the epoch report
           below; without it a skipped step at the end of an epoch would lose its line and the
           reset of the sums. */
        do {
            if (m->rule == R_LVQ1 || m->rule == R_OLVQ1) {
                int b;
                for (j = 0; j < ncode; j++) {
                    /* Here the running sum is rounded to float after every component, unlike in
                       gdist, which can decide which of two nearly equal codes wins. */
                    ext df = (ext)book[j][0] - (ext)x[0];
                    cd[j] = (float)(df * df);
                    for (k = 1; k < dim; k++) {
                        df = (ext)book[j][k] - (ext)x[k];
                        cd[j] = (float)((ext)cd[j] + df * df);
                    }
                }
                b = min_distance(cd, ncode);
                errors += ccls[b] != y;
                if (m->rule == R_LVQ1) {
                    float* c = book[b];
                    for (k = 0; k < dim; k++) {
                        /* A right winner moves toward x, a wrong one away by the same amount: with
                           c = 1, x = 3 and G = 0.1 it becomes 1.2 or 0.8. */
                        if (ccls[b] == y)
                            c[k] = (float)((ext)c[k] + ((ext)x[k] - (ext)c[k]) * G);
                        else
                            c[k] = (float)((ext)c[k] - ((ext)x[k] - (ext)c[k]) * G);
                    }
                } else {
                    ext s = ccls[b] == y ? 1 : -1;
                    /* The winner's own rate shrinks after a right answer and grows after a wrong
                       one: 0.3 becomes 0.3 / 1.3 = 0.231 or 0.3 / 0.7 = 0.429. */
                    float r = (float)((ext)rate[b] / ((ext)1 + s * (ext)rate[b]));
                    float* c = book[b];
                    /* Written as a negation so that NaN is caught along with zero, negative and
                       too large rates. The 0.429 above goes back to an alpha of 0.3, and so does
                       the infinity a rate of 1 gives on a wrong answer. */
                    if (!(r > 0 && r <= alpha_f))
                        r = alpha_f;
                    rate[b] = r;
                    for (k = 0; k < dim; k++)
                        c[k] = (float)((ext)c[k] + s * ((ext)x[k] - (ext)c[k]) * (ext)r);
                }
                continue;
            }
            {
                /* ip is the nearest code of the sample's own class and im the nearest of any other
                   class; -1 means none was found, and dp or dm means nothing until then. Strict
                   comparisons give ties to the lower index. */
                int ip = -1, im = -1;
                ext dp = 0, dm = 0, S, mu, fp, xip, xim, Gr;
                float *wp, *wm;
                for (j = 0; j < ncode; j++) {
                    ext dj = gdist(m, x, book[j], NULL);
                    if (ccls[j] == y) {
                        if (ip < 0 || dj < dp)
                            ip = j, dp = dj;
                    } else {
                        if (im < 0 || dj < dm)
                            im = j, dm = dj;
                    }
                }
                /* the nearest code of all, ties to the lower index */
                if (im >= 0 && (ip < 0 || dm < dp || (dm == dp && im < ip)))
                    errors++;
                /* The update needs one code of each kind, so with codes of a single class no step
                   changes anything. */
                if (ip < 0 || im < 0)
                    continue;
                S = dp + dm;
                /* Both distances are zero when both codes coincide with x under the metric; going
                   on would divide by zero. */
                if (S == 0)
                    continue;
                wp = book[ip];
                wm = book[im];
                /* The search passed no proj, so the two winners are projected again. This has to
                   happen before omega or the codes change, because both updates below use these
                   values. */
                if (m->rule == R_GMLVQ) {
                    gdist(m, x, wp, pp);
                    gdist(m, x, wm, pm);
                }
                /* Negative when the own class is nearer, and between -1 and 1 for distances that
                   are not negative: dp = 1 and dm = 3 give -0.5. */
                mu = (dp - dm) / S;
                if (sigmoid_act) {
                    ext sg = (ext)1 / ((ext)1 + expl(-((ext)beta_f * mu)));
                    /* This is the slope of the logistic function at mu. With beta 2 and mu 0, sg
                       is 0.5 and fp is 2 * 0.5 * 0.5 = 0.5. */
                    fp = ((ext)beta_f * sg) * ((ext)1 - sg);
                    cost += sg;
                } else {
                    fp = 1;
                    cost += mu;
                }
                /* The distances are crossed because the derivative of mu by dp contains dm and the
                   other way round. For dp = 1, dm = 3 and fp = 1, xip is 6 / 16 = 0.375 and xim is
                   2 / 16 = 0.125. */
                xip = ((fp * 2) * dm) / (S * S);
                xim = ((fp * 2) * dp) / (S * S);
                Gr = ((ext)rrate_f * (ext)t) / (ext)T;
                /* prototypes, from the values before the step */
                for (k = 0; k < d; k++) {
                    ext qp, qm;
                    if (m->rule == R_GLVQ) {
                        qp = (ext)x[k] - (ext)wp[k];
                        qm = (ext)x[k] - (ext)wm[k];
                    } else if (m->rule == R_GRLVQ) {
                        qp = (ext)m->lambda[k] * ((ext)x[k] - (ext)wp[k]);
                        qm = (ext)m->lambda[k] * ((ext)x[k] - (ext)wm[k]);
                    } else {
                        int r;
                        /* pp and pm already hold omega times the difference, so multiplying by the
                           transpose of omega gives the gradient direction for component k. */
                        qp = 0;
                        qm = 0;
                        for (r = 0; r < R; r++) {
                            qp = qp + (ext)m->omega[r * d + k] * pp[r];
                            qm = qm + (ext)m->omega[r * d + k] * pm[r];
                        }
                    }
                    /* The own-class code is pulled toward x and the other pushed away. The results
                       wait in nw because the metric step still reads wp and wm as they were. */
                    nw[k] = (ext)wp[k] + ((G * xip) * 2) * qp;
                    nw[d + k] = (ext)wm[k] - ((G * xim) * 2) * qm;
                }
                /* the metric */
                if (m->rule == R_GRLVQ) {
                    /* A component loses weight where the own-class code is far from x and gains
                       where the other code is far. Negative weights are clipped to 0 and the rest
                       scaled to sum 1, so 0.6 and -0.1 become 1 and 0. If everything is clipped,
                       the weights start again from equal shares. */
                    ext sum = 0;
                    for (k = 0; k < d; k++) {
                        ext a = (ext)x[k] - (ext)wp[k], b = (ext)x[k] - (ext)wm[k];
                        ext v = (ext)m->lambda[k] - Gr * (xip * (a * a) - xim * (b * b));
                        if (v < 0)
                            v = 0;
                        nm[k] = v;
                        sum = sum + v;
                    }
                    for (k = 0; k < d; k++)
                        m->lambda[k] = sum == 0 ? (float)((ext)1 / (ext)d) : (float)(nm[k] / sum);
                } else if (m->rule == R_GMLVQ) {
                    /* The whole new omega is gathered in nm first, since the norm is known only
                       after the last entry. Dividing by it keeps the squares of all entries
                       summing to 1, up to rounding, so the metric cannot grow or shrink as a
                       whole. */
                    ext sum = 0, nrm;
                    int r;
                    for (r = 0; r < R; r++)
                        for (k = 0; k < d; k++) {
                            ext a = (ext)x[k] - (ext)wp[k], b = (ext)x[k] - (ext)wm[k];
                            ext v = (ext)m->omega[r * d + k] -
                                    (Gr * 2) * ((xip * pp[r]) * a - (xim * pm[r]) * b);
                            nm[r * d + k] = v;
                            sum = sum + v * v;
                        }
                    nrm = sqrtl(sum);
                    for (r = 0; r < R * d; r++)
                        m->omega[r] = (float)(nm[r] / nrm);
                }
                /* Only now may the codes be overwritten, as nothing further in this step needs
                   their old values. */
                for (k = 0; k < d; k++) {
                    wp[k] = (float)nw[k];
                    wm[k] = (float)nw[d + k];
                }
            }
        } while (0);
        /* total - t is the number of steps done, so this holds at the end of each pass of ndata
           steps: with 100 vectors and 10 epochs it first holds at t = 900, as epoch 1. The sums
           are then cleared, which makes the figures per epoch. */
        if (verbose && (total - t) % ndata == 0) {
            long long e = (total - t) / ndata;
            if (m->rule == R_LVQ1 || m->rule == R_OLVQ1)
                fprintf(stderr, "epoch %lld of %d: errors %lld of %d\n", e, ep, errors, ndata);
            else
                fprintf(stderr, "epoch %lld of %d: cost %.17Lg, errors %lld of %d\n", e, ep, cost,
                        errors, ndata);
            errors = 0;
            cost = 0;
        }
    }
    free(pp);
    free(pm);
    free(nw);
    free(nm);
    free(cd);
    free(rate);
}

/* ---------------- metric files ---------------- */
static void write_float(FILE* f, float v) {
    char b[64];
    int p;
    /* Finds the fewest digits that read back to the same float, so 0.1f is written as 0.1. Nine
       significant digits are enough for any finite float, so the loop loses nothing by stopping
       there. */
    for (p = 1; p <= 9; p++) {
        snprintf(b, sizeof b, "%.*g", p, (double)v);
        if (strtof(b, NULL) == v)
            break;
    }
    fprintf(f, " %s", b);
}

/* For a rule without a metric only the header is written, with rank 0. Each omega row gets its own
   line, and the reader joins them again in the same order. */
static void write_metric(const char* path, const Met* m) {
    FILE* f = fopen(path, "w");
    int r, k;
    if (!f)
        die("cannot write the metric");
    fprintf(f, "cbtrain-metric 1\nrule %s\ndim %d\nrank %d\ntau 0\n", rule_names[m->rule], m->dim,
            m->rule == R_GMLVQ ? m->rank : 0);
    if (m->rule == R_GRLVQ) {
        fprintf(f, "lambda");
        for (k = 0; k < m->dim; k++)
            write_float(f, m->lambda[k]);
        fprintf(f, "\n");
    }
    if (m->rule == R_GMLVQ)
        for (r = 0; r < m->rank; r++) {
            fprintf(f, "omega");
            for (k = 0; k < m->dim; k++)
                write_float(f, m->omega[r * m->dim + k]);
            fprintf(f, "\n");
        }
    fclose(f);
}

/* Reads a well-formed metric file: lines of a key and its values. */
typedef struct {
    /* vals collects the numbers of all lambda and omega lines in file order, so omega ends up row
       by row as in Met. nvals is the total over those lines. */
    char rule[32];
    int dim, rank, nvals;
    float vals[4096];
} MetText;

static int read_metric_text(const char* path, MetText* mt) {
    FILE* f = fopen(path, "r");
    char line[65536];
    /* Clearing first matters because the lines only add to nvals, and a key absent from the file
       then reads as zero or an empty rule. */
    memset(mt, 0, sizeof *mt);
    if (!f)
        return 0;
    /* Keys not listed here, such as the leading format line and tau, are passed over without a
       message. Only a file that cannot be opened makes the function return 0. */
    while (fgets(line, sizeof line, f)) {
        char *save, *key = strtok_r(line, " \t\r\n", &save), *tok;
        if (!key)
            continue;
        if (!strcmp(key, "rule")) {
            tok = strtok_r(NULL, " \t\r\n", &save);
            snprintf(mt->rule, sizeof mt->rule, "%s", tok ? tok : "");
        } else if (!strcmp(key, "dim")) {
            mt->dim = atoi(strtok_r(NULL, " \t\r\n", &save));
        } else if (!strcmp(key, "rank")) {
            mt->rank = atoi(strtok_r(NULL, " \t\r\n", &save));
        } else if (!strcmp(key, "lambda") || !strcmp(key, "omega")) {
            while ((tok = strtok_r(NULL, " \t\r\n", &save)) && mt->nvals < 4096)
                mt->vals[mt->nvals++] = strtof(tok, NULL);
        }
    }
    fclose(f);
    return 1;
}

static int compare_metric(const char* a, const char* b) {
    static MetText ma, mb;
    int i;
    if (!read_metric_text(a, &ma) || !read_metric_text(b, &mb)) {
        printf("metric: a file is missing\n");
        return 1;
    }
    if (strcmp(ma.rule, mb.rule) || ma.dim != mb.dim || ma.rank != mb.rank ||
        ma.nvals != mb.nvals) {
        printf("metric: header differs: %s %d %d %d / %s %d %d %d\n", ma.rule, ma.dim, ma.rank,
               ma.nvals, mb.rule, mb.dim, mb.rank, mb.nvals);
        return 1;
    }
    /* Comparing bytes is stricter than ==: 0 and -0 count as different, and two NaNs with the same
       bits as equal. The first difference ends the comparison. */
    for (i = 0; i < ma.nvals; i++)
        if (memcmp(&ma.vals[i], &mb.vals[i], 4)) {
            printf("metric: value %d differs: %.9g / %.9g\n", i, (double)ma.vals[i],
                   (double)mb.vals[i]);
            return 1;
        }
    return 0;
}

/* m->rule must be set before the call, as it decides what the file has to contain. The values
   replace the defaults that main has put in place. */
static void read_start_metric(const char* path, Met* m, int dim) {
    static MetText mt;
    int i;
    if (!read_metric_text(path, &mt))
        die("cannot read the start metric");
    if (mt.dim != dim)
        refuse("start metric of another dimension");
    if (strcmp(mt.rule, rule_names[m->rule]))
        refuse("start metric of another rule");
    if (m->rule == R_GRLVQ) {
        if (mt.nvals != dim)
            die("start metric: lambda");
        for (i = 0; i < dim; i++)
            m->lambda[i] = mt.vals[i];
    } else {
        /* The rank in the file overrides the one from --rank, so omega is allocated again at the
           new size before it is filled. */
        m->rank = mt.rank;
        free(m->omega);
        m->omega = calloc((size_t)(mt.rank * dim), sizeof(float));
        if (mt.nvals != mt.rank * dim)
            die("start metric: omega");
        for (i = 0; i < mt.nvals; i++)
            m->omega[i] = mt.vals[i];
    }
}

/* ---------------- driver ---------------- */
static int cmp_int(const void* a, const void* b) {
    int x = *(const int*)a, y = *(const int*)b;
    /* Comparing instead of subtracting avoids overflow for labels far apart, such as a large
       negative and a large positive one. */
    return (x > y) - (x < y);
}

/* Binary search, so labs must be sorted and free of duplicates. It returns a 0-based position or
   -1; callers add 1 to get class numbers from 1. */
static int label_index(const int* labs, int K, int v) {
    int lo = 0, hi = K - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (labs[mid] == v)
            return mid;
        if (labs[mid] < v)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

int main(int argc, char** argv) {
    static struct option longs[] = {
        {"rule", 1, 0, 'r'},    {"codes", 1, 0, 'c'},          {"alpha", 1, 0, 'a'},
        {"epsilon", 1, 0, 'e'}, {"window", 1, 0, 'w'},         {"group-size", 1, 0, 'n'},
        {"epochs", 1, 0, 'l'},  {"relevance-rate", 1, 0, 'R'}, {"activation", 1, 0, 'A'},
        {"beta", 1, 0, 'B'},    {"rank", 1, 0, 'K'},           {"seed", 1, 0, 'S'},
        {"threads", 1, 0, 'j'}, {"init", 1, 0, 'I'},           {"init-metric", 1, 0, 'M'},
        {"metric", 1, 0, 'O'},  {"verbose", 0, 0, 'v'},        {0, 0, 0, 0}};
    int rule = R_WINDOW, N = 8, ep = 10, rank = 0, have_alpha = 0, have_rr = 0, have_seed = 0, o, i,
        K, c;
    uint32_t seed = 0;
    float a_in = 0, rr_in = 0, eps = 0.1f, w = 0.4f;
    int gsize = 1;
    const char *init = NULL, *init_metric = NULL, *metric_out = NULL;
    VFile df;
    int DataDim, DataNum, *DataClass, *labs, *mapped, CodeNum = 0, *CodeClass;
    float **DataMatrix, **CodeBook;
    void *b1, *b3;
    /* The sentinel is set from its bit pattern, so no decimal conversion takes part. It is the
       1e30 limit of the distance check near the end. */
    uint32_t sbits = 0x7149f2ca;
    Met m;
    memcpy(&SENT, &sbits, 4);

    /* Comparison mode is recognised before option parsing, and only with exactly two file names
       after the flag. */
    if (argc == 4 && !strcmp(argv[1], "--compare-metric"))
        return compare_metric(argv[2], argv[3]);
    /* The options with capital letters are missing from the short string, so they work only in
       their long form. */
    while ((o = getopt_long(argc, argv, "r:c:a:e:w:n:l:j:v", longs, NULL)) != -1) {
        switch (o) {
            case 'r':
                /* The empty loop stops at the matching name, leaving its index in rule, or at 8
                   when no name matches. */
                for (rule = 0; rule < 8 && strcmp(optarg, rule_names[rule]); rule++) {
                }
                if (rule == 8)
                    die("unknown rule");
                break;
            case 'c':
                N = atoi(optarg);
                break;
            case 'a':
                a_in = strtof(optarg, NULL);
                have_alpha = 1;
                break;
            case 'e':
                eps = strtof(optarg, NULL);
                break;
            case 'w':
                w = strtof(optarg, NULL);
                break;
            case 'n':
                gsize = atoi(optarg);
                break;
            case 'l':
                ep = atoi(optarg);
                break;
            case 'R':
                rr_in = strtof(optarg, NULL);
                have_rr = 1;
                break;
            case 'A':
                /* Any name other than sigmoid selects the identity, where the cost is mu itself. */
                sigmoid_act = !strcmp(optarg, "sigmoid");
                break;
            case 'B':
                beta_f = strtof(optarg, NULL);
                break;
            case 'K':
                rank = atoi(optarg);
                break;
            case 'S':
                seed = (uint32_t)strtoul(optarg, NULL, 10);
                have_seed = 1;
                break;
            /* A thread count is accepted so that a cbfit command line can be reused, but it has no
               effect here. */
            case 'j':
                break;
            case 'v':
                verbose++;
                break;
            case 'I':
                init = optarg;
                break;
            case 'M':
                init_metric = optarg;
                break;
            case 'O':
                metric_out = optarg;
                break;
            default:
                die("bad option");
        }
    }
    if (argc - optind != 2)
        die("two files expected");
    if (!beta_f)
        beta_f = 2.0f;
    alpha_f = have_alpha ? a_in : (rule == R_OLVQ1 ? 0.3f : 0.05f);
    /* The default metric rate follows the final alpha, so --alpha changes it too: 0.05 gives
       0.001. */
    rrate_f = have_rr ? rr_in : (float)((ext)alpha_f / (ext)50);
    if (have_seed)
        my_srandom(seed);

    DataFileName = argv[optind];
    CodeFileName = argv[optind + 1];
    vf_open(&df, DataFileName);
    DataDim = vf_header(&df, DataFileName);
    DataNum = VectorNum(&df);
    DataMatrix = Array_2Df(DataNum, DataDim, "DataMatrix", &b1);
    DataClass = Array_1D(DataNum, "DataClass");
    get_data(&df, DataFileName, DataMatrix, DataClass, DataNum, DataDim);
    if (DataNum == 0)
        die("no data");

    /* the classes: the distinct labels in increasing order, 1 .. K inside */
    labs = malloc(sizeof(int) * (size_t)DataNum);
    memcpy(labs, DataClass, sizeof(int) * (size_t)DataNum);
    qsort(labs, (size_t)DataNum, sizeof(int), cmp_int);
    /* Removes duplicates in place; K never passes i, so no unread label is overwritten. Labels 7 3
       7 9 sort to 3 7 7 9 and shrink to 3 7 9, which maps the data to 2 1 2 3. */
    for (K = 0, i = 0; i < DataNum; i++)
        if (K == 0 || labs[K - 1] != labs[i])
            labs[K++] = labs[i];
    mapped = malloc(sizeof(int) * (size_t)DataNum);
    for (i = 0; i < DataNum; i++)
        mapped[i] = label_index(labs, K, DataClass[i]) + 1;

    if (init) {
        /* the classes are the data's labels and the start codebook's */
        VFile cf;
        int CodeDim, all;
        vf_open(&cf, init);
        CodeDim = vf_header(&cf, init);
        if (CodeDim != DataDim)
            refuse("start codebook of another dimension");
        CodeNum = VectorNum(&cf);
        CodeBook = Array_2Df(CodeNum, CodeDim, "CodeBook", &b3);
        CodeClass = Array_1D(CodeNum, "CodeClass");
        get_data(&cf, init, CodeBook, CodeClass, CodeNum, CodeDim);
        /* Every class of the data needs at least one start code. The reverse is not required: the
           codebook may bring classes the data lacks. */
        for (i = 0; i < K; i++) {
            int j;
            for (j = 0; j < CodeNum && CodeClass[j] != labs[i]; j++) {
            }
            if (j == CodeNum)
                refuse("start codebook without a class of the data");
        }
        labs = realloc(labs, sizeof(int) * (size_t)(K + CodeNum));
        memcpy(labs + K, CodeClass, sizeof(int) * (size_t)CodeNum);
        all = K + CodeNum;
        qsort(labs, (size_t)all, sizeof(int), cmp_int);
        for (K = 0, i = 0; i < all; i++)
            if (K == 0 || labs[K - 1] != labs[i])
                labs[K++] = labs[i];
        /* The merged list can shift the numbers, so the data is mapped again: with data labels 3
           and 7, a start code labelled 5 moves 7 from class 2 to class 3. CodeClass is converted
           after the merge has copied its original labels. */
        for (i = 0; i < DataNum; i++)
            mapped[i] = label_index(labs, K, DataClass[i]) + 1;
        for (i = 0; i < CodeNum; i++)
            CodeClass[i] = label_index(labs, K, CodeClass[i]) + 1;
    } else {
        float** one;
        void* b2;
        /* K * N rows are the upper limit; a class short of distinct vectors fills fewer, and
           CodeNum counts the rows really used. */
        CodeBook = Array_2Df((long long)K * N, DataDim, "CodeBook", &b3);
        CodeClass = Array_1D((long long)K * N, "CodeClass");
        one = Array_2Df(N, DataDim, "OneBook", &b2);
        for (c = 1; c <= K; c++) {
            int cnt = 0, r = 0, got;
            void* blk;
            float** cls;
            for (i = 0; i < DataNum; i++)
                if (mapped[i] == c)
                    cnt++;
            /* The class gets its own copy of the rows, so nothing done to them during design can
               reach DataMatrix. */
            cls = Array_2Df(cnt, DataDim, "OneClass", &blk);
            for (i = 0; i < DataNum; i++)
                if (mapped[i] == c)
                    memcpy(cls[r++], DataMatrix[i], sizeof(float) * (size_t)DataDim);
            got = design_class(cls, cnt, DataDim, N, one, labs[c - 1]);
            for (r = 0; r < got; r++) {
                memcpy(CodeBook[CodeNum], one[r], sizeof(float) * (size_t)DataDim);
                CodeClass[CodeNum++] = c;
            }
            free(blk);
            free(cls);
        }
        free(b2);
        free(one);
    }

    /* The null pointers matter later: the finite checks skip a lambda or omega that was never
       allocated. */
    memset(&m, 0, sizeof m);
    m.rule = rule;
    m.dim = DataDim;
    if (rule == R_GRLVQ) {
        m.lambda = malloc(sizeof(float) * (size_t)DataDim);
        for (i = 0; i < DataDim; i++)
            m.lambda[i] = (float)((ext)1 / (ext)DataDim);
    }
    if (rule == R_GMLVQ) {
        m.rank = rank > 0 ? rank : DataDim;
        m.omega = calloc((size_t)(m.rank * DataDim), sizeof(float));
        /* Gives an omega whose squares sum to 1, the same norm training keeps: with rank 4 each
           diagonal entry is 0.5. */
        for (i = 0; i < m.rank; i++)
            m.omega[i * DataDim + i] = (float)((ext)1 / sqrtl((ext)m.rank));
    }
    if (init_metric)
        read_start_metric(init_metric, &m, DataDim);

    if (rule == R_GROUP && gsize > DataNum) {
        fprintf(stderr, "fit_oracle: the group size is above the data's vectors\n");
        return 1;
    }
    epoch_lines = verbose > 0;
    if (rule == R_WINDOW)
        lvq_engine(CodeBook, DataMatrix, CodeClass, mapped, CodeNum, DataNum, DataDim, alpha_f, eps,
                   w, ep);
    else if (rule == R_GROUP) {
        OptN = gsize;
        lvq_kern(CodeBook, DataMatrix, CodeClass, mapped, CodeNum, DataNum, DataDim, alpha_f, eps,
                 w, ep);
    } else if (rule != R_LBG)
        family(CodeBook, CodeClass, CodeNum, DataMatrix, mapped, DataNum, DataDim, ep, &m);
    {
        /* no rule writes a value outside the finite range: the run fails */
        int bad = 0, k;
        for (i = 0; i < CodeNum; i++)
            for (k = 0; k < DataDim; k++)
                bad |= !isfinite(CodeBook[i][k]);
        for (i = 0; m.lambda && i < DataDim; i++)
            bad |= !isfinite(m.lambda[i]);
        for (i = 0; m.omega && i < m.rank * DataDim; i++)
            bad |= !isfinite(m.omega[i]);
        if (bad) {
            fprintf(stderr, "fit_oracle: a value left the finite range\n");
            return 255;
        }
    }

    /* Nor a codebook that some training vector is 1e30 or more from, under
     * the rule's distance (unrounded): no class could be told for it, nor the
     * temperature of the probabilities fitted. */
    {
        int j, far = 0;
        /* Rules without a metric of their own are measured by the plain squared distance. The real
           rule is put back afterwards because write_metric takes the name from it. */
        if (rule != R_GRLVQ && rule != R_GMLVQ)
            m.rule = R_GLVQ;
        for (i = 0; i < DataNum && !far; i++) {
            int near = 0;
            /* One code below the limit is enough, so the search stops there. A NaN distance
               compares false and therefore counts as far, and so does having no codes at all. */
            for (j = 0; j < CodeNum && !near; j++)
                near = gdist(&m, DataMatrix[i], CodeBook[j], NULL) < (ext)SENT;
            far = !near;
        }
        m.rule = rule;
        if (far) {
            fprintf(stderr,
                    "fit_oracle: a training vector is 1e30 or more from every code vector\n");
            return 255;
        }
    }
    /* Class numbers turn back into the user's labels only after training, which compares them with
       the mapped data labels. */
    for (i = 0; i < CodeNum; i++)
        CodeClass[i] = labs[CodeClass[i] - 1];
    {
        FILE* f = fopen(CodeFileName, "w");
        /* fclose is part of the test because buffered data may fail to reach the disk only at that
           point. */
        if (!f || !write_book(f, CodeBook, CodeClass, CodeNum, DataDim) || fclose(f))
            die("cannot write");
    }
    if (metric_out)
        write_metric(metric_out, &m);
    return 0;
}
