// The sure moves of grlvq and gmlvq against the plain ones: the same floats
// wherever a sure move keeps its result, on random steps of every scale, on
// steps built to round beside a float's midpoint, and where components stay
// constant (exact zeros of either sign). glvq always takes the plain move.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/simd.h"
#include "cbtrain/common.h"
#include "lvq/lvq_rules.h"
#include "lvq/rule_update.h"
#include "store/metric_file.h"

namespace {

using cbtrain::Algorithm;

enum class Form { euclid, relevance, matrix };  // euclid: glvq

// One step's inputs, owned, and a copy of them for each move.
struct Case {
    Form form = Form::euclid;
    int dim = 1, rank = 0;
    std::vector<float> x, wp, wm, lambda, omega;
    std::vector<extended> pp, pm;
    extended a_p = 0, a_m = 0, xi_p = 0, xi_m = 0, Gr = 0;
};

struct Moved {
    std::vector<float> wp, wm, lambda, omega;
    bool kept = true;
};

GlvqMove move_of(const Case& c, Moved& m) {
    m.wp = c.wp;
    m.wm = c.wm;
    m.lambda = c.lambda;
    m.omega = c.omega;
    GlvqMove g;
    g.x = c.x.data();
    g.wp = m.wp.data();
    g.wm = m.wm.data();
    g.lambda = c.form == Form::relevance ? m.lambda.data() : nullptr;
    g.omega = c.form == Form::matrix ? m.omega.data() : nullptr;
    g.dim = c.dim;
    g.rank = c.rank;
    g.pp = c.pp.data();
    g.pm = c.pm.data();
    g.a_p = c.a_p;
    g.a_m = c.a_m;
    g.xi_p = c.xi_p;
    g.xi_m = c.xi_m;
    g.Gr = c.Gr;
    return g;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0);
}

// Runs both moves; fails the test on any differing float of a kept sure move.
// Returns whether the sure move kept its result.
bool compare(const Case& c, const char* what) {
    Moved plain, sure;
    GlvqMove gp = move_of(c, plain), gs = move_of(c, sure);
    MoveScratch ms(c.dim, c.rank);
    SureScratch ss(c.dim, c.rank, c.form != Form::euclid);
    const bool finite = glvq_move_plain(gp, ms);
    const bool kept = glvq_move_sure(gs, ss);
    if (c.form == Form::euclid) {
        EXPECT_FALSE(kept) << what;  // glvq: the plain move only
    }
    if (!kept) {
        // Nothing of a step it gives back is changed.
        EXPECT_TRUE(same_bits(sure.wp, c.wp) && same_bits(sure.wm, c.wm) &&
                    same_bits(sure.lambda, c.lambda) && same_bits(sure.omega, c.omega))
            << what;
        return false;
    }
    EXPECT_TRUE(finite) << what;
    for (const auto* v : {&sure.wp, &sure.wm})
        for (float f : *v)
            EXPECT_TRUE(std::isfinite(f)) << what;  // the caller checks no further
    EXPECT_TRUE(same_bits(plain.wp, sure.wp)) << what << " w+ dim " << c.dim;
    EXPECT_TRUE(same_bits(plain.wm, sure.wm)) << what << " w- dim " << c.dim;
    EXPECT_TRUE(same_bits(plain.lambda, sure.lambda)) << what << " lambda dim " << c.dim;
    EXPECT_TRUE(same_bits(plain.omega, sure.omega)) << what << " omega dim " << c.dim;
    return true;
}

// A random step: components of scale, the metric as training leaves it, the
// scalars of a step of rate g.
Case random_case(std::mt19937& gen, Form form, int dim, float scale, double g) {
    std::normal_distribution<float> n(0, 1);
    std::uniform_real_distribution<double> u(0.05, 1);
    Case c;
    c.form = form;
    c.dim = dim;
    for (auto* v : {&c.x, &c.wp, &c.wm}) {
        v->resize(static_cast<size_t>(dim));
        for (float& f : *v)
            f = n(gen) * scale;
    }
    if (form == Form::relevance) {
        c.lambda.resize(static_cast<size_t>(dim));
        double sum = 0;
        for (float& f : c.lambda)
            sum += f = static_cast<float>(u(gen));
        for (float& f : c.lambda)
            f = static_cast<float>(f / sum);
    }
    if (form == Form::matrix) {
        c.rank = 1 + static_cast<int>(gen() % static_cast<unsigned>(dim));
        c.omega.resize(static_cast<size_t>(c.rank * dim));
        for (float& f : c.omega)
            f = n(gen) / std::sqrt(static_cast<float>(c.rank * dim));
        c.pp.resize(static_cast<size_t>(c.rank));
        c.pm.resize(static_cast<size_t>(c.rank));
        rule_project(c.x.data(), c.wp.data(), c.omega.data(), c.rank, dim, c.pp.data());
        rule_project(c.x.data(), c.wm.data(), c.omega.data(), c.rank, dim, c.pm.data());
    }
    const extended dp = u(gen), dm = u(gen), sum = dp + dm;
    c.xi_p = 2 * dm / (sum * sum);
    c.xi_m = 2 * dp / (sum * sum);
    c.a_p = g * c.xi_p * 2;
    c.a_m = g * c.xi_m * 2;
    c.Gr = g / 50;
    return c;
}

TEST(RuleSure, SameFloatsAsThePlainMove) {
    if (!simd_fma())
        GTEST_SKIP() << "no AVX2 and FMA: only the plain move runs";
    std::mt19937 gen(5);
    compare(random_case(gen, Form::euclid, 5, 1.0f, 0.05), "glvq");
    for (Form form : {Form::relevance, Form::matrix}) {
        int kept = 0, steps = 0;
        for (int dim : {1, 2, 3, 4, 5, 7, 8, 9, 16, 36})
            for (float scale : {1e-20f, 1e-3f, 1.0f, 300.0f, 1e18f})
                for (double g : {0.0, 1e-4, 0.05, 0.7})
                    for (int trial = 0; trial < 6; trial++) {
                        kept += compare(random_case(gen, form, dim, scale, g), "random");
                        steps++;
                    }
        // Nearly every step keeps the sure result: the faster path is taken.
        EXPECT_GT(kept, steps * 9 / 10) << static_cast<int>(form);
    }
}

TEST(RuleSure, ConstantComponentsAndSignedZeros) {
    if (!simd_fma())
        GTEST_SKIP() << "no AVX2 and FMA";
    std::mt19937 gen(8);
    for (Form form : {Form::relevance, Form::matrix})
        for (int dim : {3, 6, 9}) {
            Case c = random_case(gen, form, dim, 1.0f, 0.05);
            // Component 0 the same everywhere, component 1 zeros of both signs,
            // a relevance of zero, Omega's column 1 all -0.
            c.x[0] = c.wp[0] = c.wm[0] = 2.5f;
            c.x[1] = -0.0f;
            c.wp[1] = 0.0f;
            c.wm[1] = -0.0f;
            if (form == Form::relevance)
                c.lambda[1] = 0.0f;
            if (form == Form::matrix) {
                for (int r = 0; r < c.rank; r++)
                    c.omega[static_cast<size_t>(r * dim + 1)] = -0.0f;
                rule_project(c.x.data(), c.wp.data(), c.omega.data(), c.rank, dim, c.pp.data());
                rule_project(c.x.data(), c.wm.data(), c.omega.data(), c.rank, dim, c.pm.data());
            }
            EXPECT_TRUE(compare(c, "constant components"));
            c.Gr = 0;  // the last step: the metric only rescaled
            c.a_p = c.a_m = 0;
            EXPECT_TRUE(compare(c, "last step"));
        }
}

// grlvq with every relevance 1 and no relevance rate: codes moved along
// x - w (glvq's move through lambda), lambda kept as it is.
Case along_differences(int dim) {
    Case c;
    c.form = Form::relevance;
    c.dim = dim;
    c.lambda.assign(static_cast<size_t>(dim), 1.0f);
    c.xi_p = c.xi_m = 1;
    return c;
}

TEST(RuleSure, MidpointsGoThePlainWay) {
    if (!simd_fma())
        GTEST_SKIP() << "no AVX2 and FMA";
    // 1 + 0.5 x 2^-23: exactly halfway between 1 and the next float; ties to
    // even give 1. And a hair past it, which must round up.
    for (float x1 : {1 + 0x1p-23f, 1 + 0x1p-22f}) {
        Case c = along_differences(5);
        c.x = {x1, x1, 3, -1, x1};
        c.wp = {1, 1, 2, -2, 1};
        c.wm = {0, 0, 0, 0, 0};
        c.a_p = 0.5;
        c.a_m = 0.25L * (1 + 0x1p-60L);
        EXPECT_TRUE(compare(c, "midpoint"));
        c.Gr = 0x1p-30L;  // lambda moved too
        compare(c, "midpoint, lambda moved");
    }
    // A step of 2^-24 (1 + 2^-62): the exact move passes the midpoint, but its
    // extended form rounds back onto it (ties to even: 1), as does the double;
    // and one of 2^-24 (1 + 2^-28), past it in both (up).
    for (extended a : {0x1p-24L * (1 + 0x1p-62L), 0x1p-24L * (1 + 0x1p-28L)}) {
        Case c = along_differences(4);
        c.x = {2, 2, 2, 2};
        c.wp = {1, 1, 1, 1};
        c.wm = {0, 0, 0, 0};
        c.a_p = c.a_m = a;
        EXPECT_TRUE(compare(c, "beside a midpoint"));
    }
    // A move past the float range: the plain move's infinity, which the
    // caller reports, never a sure result.
    for (Form form : {Form::relevance, Form::matrix}) {
        std::mt19937 gen(9);
        Case c = random_case(gen, form, 6, 1.0f, 0.05);
        c.a_p = 0x1p200L;
        EXPECT_FALSE(compare(c, "past the float range"));
    }
    // gmlvq's direction Omega^T p where the sum cancels: 2^30 + 2^-30 - 2^30
    // is 2^-30 in extended, 0 in double; moved by 64 it carries w+ past the
    // midpoint 1 + 2^-24 in extended only.
    {
        Case c;
        c.form = Form::matrix;
        c.dim = c.rank = 3;
        c.x = {1, 2, 3};
        c.wp = {1, 1, 1};
        c.wm = {0, 0, 0};
        c.omega.assign(9, 1.0f);
        c.pp = {0x1p30L + 0x1p-30L, -0x1p30L, 0x1p-40L};
        c.pm = {0, 0, 0};
        c.a_p = 64;
        c.xi_p = c.xi_m = 1;
        EXPECT_TRUE(compare(c, "a direction that cancels"));
        Moved m;
        GlvqMove g = move_of(c, m);
        SureScratch ss(3, 3, true);
        ASSERT_TRUE(glvq_move_sure(g, ss));
        EXPECT_EQ(m.wp[0], 1 + 0x1p-23f);
    }
}

// A whole run thrown out of the float range stops at the same step with
// the same message on the sure moves as on the plain ones.
TEST(RuleSure, DivergenceStopsWhereThePlainRunStops) {
    for (Algorithm rule : {Algorithm::grlvq, Algorithm::gmlvq}) {
        std::string message[2];
        for (int fast = 0; fast < 2; fast++) {
            float d[4][2] = {{0, 1e-10f}, {1e-10f, 0}, {2e-10f, 2e-10f}, {3e-10f, 1e-10f}};
            const int labels[4] = {1, 1, 2, 2};
            float c[2][2] = {{0, 0}, {2e-10f, 2e-10f}};
            const int code_labels[2] = {1, 2};
            const float* rows[4] = {d[0], d[1], d[2], d[3]};
            float* book[2] = {c[0], c[1]};
            float lambda[2] = {0.5f, 0.5f};
            float omega[4] = {1, 0, 0, 1};
            RuleRun run;
            run.rule = rule;
            run.CodeBook = book;
            run.CodeClass = code_labels;
            run.CodeNum = 2;
            run.DataMatrix = rows;
            run.DataClass = labels;
            run.DataNum = 4;
            run.dimension = 2;
            run.epoch = 10;
            run.alpha = 1e30f;
            run.relevance_rate = 1e-3f;
            run.fast = fast == 1;
            if (rule == Algorithm::grlvq) {
                run.lambda = lambda;
            } else {
                run.rank = 2;
                run.omega = omega;
            }
            cbtrain::Random random(1);
            try {
                lvq_rule_run(run, random);
            } catch (const cbtrain::Error& e) {
                EXPECT_EQ(e.status(), 255);
                message[fast] = e.what();
            }
        }
        EXPECT_EQ(message[1], message[0]) << rule_name(rule);
        EXPECT_NE(message[0].find("left the finite range at step"), std::string::npos)
            << message[0];
    }
}

}  // namespace
