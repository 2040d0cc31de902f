// Means of fractions taken exactly: per-class rates are ratios of counts, and
// their mean rounded to a percentage must not land on the wrong side of a tie
// (4/5, 1/8, 1/1, 9/10 average 70.625%, which a float sum can put below).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "driver/cbeval.h"

namespace {

__extension__ typedef unsigned __int128 Wide;

// An unsigned integer of any size, 64-bit limbs, least significant first.
using Big = std::vector<std::uint64_t>;

void trim(Big& x) {
    while (!x.empty() && x.back() == 0)
        x.pop_back();
}

void mul_small(Big& x, std::uint64_t m) {
    Wide carry = 0;
    for (std::uint64_t& limb : x) {
        const Wide v = static_cast<Wide>(limb) * m + carry;
        limb = static_cast<std::uint64_t>(v);
        carry = v >> 64;
    }
    if (carry != 0)
        x.push_back(static_cast<std::uint64_t>(carry));
    trim(x);
}

// x += y * m
void add_mul_small(Big& x, const Big& y, std::uint64_t m) {
    if (x.size() < y.size() + 1)
        x.resize(y.size() + 1, 0);
    Wide carry = 0;
    std::size_t i = 0;
    for (; i < y.size(); i++) {
        const Wide v = static_cast<Wide>(y[i]) * m + x[i] + carry;
        x[i] = static_cast<std::uint64_t>(v);
        carry = v >> 64;
    }
    for (; carry != 0; i++) {
        if (i == x.size())
            x.push_back(0);
        const Wide v = static_cast<Wide>(x[i]) + carry;
        x[i] = static_cast<std::uint64_t>(v);
        carry = v >> 64;
    }
    trim(x);
}

// x /= d, returning the remainder.
std::uint64_t div_small(Big& x, std::uint64_t d) {
    Wide rem = 0;
    for (std::size_t i = x.size(); i-- > 0;) {
        const Wide v = (rem << 64) | x[i];
        x[i] = static_cast<std::uint64_t>(v / d);
        rem = v % d;
    }
    trim(x);
    return static_cast<std::uint64_t>(rem);
}

std::uint64_t mod_small(const Big& x, std::uint64_t d) {
    Wide rem = 0;
    for (std::size_t i = x.size(); i-- > 0;)
        rem = ((rem << 64) | x[i]) % d;
    return static_cast<std::uint64_t>(rem);
}

void shift_left(Big& x, unsigned bits) {
    if (x.empty())
        return;
    x.insert(x.begin(), bits / 64, 0);
    const unsigned s = bits % 64;
    if (s == 0)
        return;
    std::uint64_t carry = 0;
    for (std::uint64_t& limb : x) {
        const std::uint64_t next = limb >> (64 - s);
        limb = (limb << s) | carry;
        carry = next;
    }
    if (carry != 0)
        x.push_back(carry);
}

int compare(const Big& a, const Big& b) {
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = a.size(); i-- > 0;)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

Big times(const Big& x, std::uint64_t m) {
    Big y = x;
    mul_small(y, m);
    return y;
}

// The sign of num / den - m for a positive finite m.
int compare_ratio(const Big& num, const Big& den, long double m) {
    int e = 0;
    const long double fr = std::frexp(m, &e);  // m = fr * 2^e, 0.5 <= fr < 1
    const auto mant = static_cast<std::uint64_t>(std::ldexp(fr, 64));
    e -= 64;  // m = mant * 2^e
    Big lhs = num;
    Big rhs = times(den, mant);
    if (e < 0)
        shift_left(lhs, static_cast<unsigned>(-e));
    else
        shift_left(rhs, static_cast<unsigned>(e));
    return compare(lhs, rhs);
}

bool odd_mantissa(double x) {
    int e = 0;
    const double fr = std::frexp(x, &e);
    return (static_cast<std::uint64_t>(std::ldexp(fr, 53)) & 1) != 0;
}

}  // namespace

ExactMean exact_mean(const long long* num, const long long* den, int fractions, long long divisor) {
    ExactMean mean;
    if (divisor <= 0)
        return mean;
    // Fractions of one denominator first summed as integers; the sum kept as
    // N / D with D the least common multiple of the denominators so far.
    std::vector<std::pair<long long, long long>> parts;
    parts.reserve(static_cast<std::size_t>(fractions));
    long double estimate = 0;
    for (int i = 0; i < fractions; i++) {
        parts.emplace_back(den[i], num[i]);
        estimate += static_cast<long double>(num[i]) / static_cast<long double>(den[i]);
    }
    estimate /= static_cast<long double>(divisor);
    std::sort(parts.begin(), parts.end());
    Big N, D{1};
    for (std::size_t i = 0; i < parts.size();) {
        const auto d = static_cast<std::uint64_t>(parts[i].first);
        std::uint64_t s = 0;
        for (; i < parts.size() && static_cast<std::uint64_t>(parts[i].first) == d; i++)
            s += static_cast<std::uint64_t>(parts[i].second);
        const std::uint64_t g = std::gcd(mod_small(D, d), d);
        Big q = D;
        div_small(q, g);
        mul_small(N, d / g);
        add_mul_small(N, q, s);
        mul_small(D, d / g);
    }
    mul_small(D, static_cast<std::uint64_t>(divisor));
    if (N.empty())
        return mean;

    // Hundredths of a percent, half up: 2 D h <= 20000 N + D < 2 D (h + 1).
    Big A = times(N, 20000);
    add_mul_small(A, D, 1);
    long long h = std::max(0LL, static_cast<long long>(std::floor(estimate * 10000 + 0.5L)));
    for (;;) {
        if (h > 0 && compare(times(D, 2 * static_cast<std::uint64_t>(h)), A) > 0)
            h--;
        else if (compare(times(D, 2 * static_cast<std::uint64_t>(h + 1)), A) <= 0)
            h++;
        else
            break;
    }
    mean.hundredths = h;

    // The nearest double, ties to even, from the estimate's neighbourhood.
    double c = static_cast<double>(estimate);
    for (;;) {
        const double up = std::nextafter(c, HUGE_VAL);
        const int above = compare_ratio(N, D, (static_cast<long double>(c) + up) / 2);
        if (above > 0 || (above == 0 && odd_mantissa(c))) {
            c = up;
            continue;
        }
        if (c > 0) {
            const double down = std::nextafter(c, 0.0);
            const int below = compare_ratio(N, D, (static_cast<long double>(c) + down) / 2);
            if (below < 0 || (below == 0 && odd_mantissa(c))) {
                c = down;
                continue;
            }
        }
        break;
    }
    mean.nearest = c;
    return mean;
}
