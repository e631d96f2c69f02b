"""An exact reference for powers of companion matrices, shared by the CPU and GPU tests of the IIR blocks."""
import decimal
import functools
from math import comb

import numpy as np
import scipy.signal


def exact_powers(a, seq, levels):
    """M^(seq 2^l), l < levels, of the companion matrix of the float64 values a, stepped in 80-digit decimals (a is
    exact in them) and rounded once to float64: row i of M^n is row 0 of M^(n - i), and row 0 follows the recursion."""
    with decimal.localcontext() as ctx:
        ctx.prec, ctx.Emax, ctx.Emin = 80, 10**6, -10**6
        na, ad = len(a), [decimal.Decimal(float(v)) for v in a]
        zero = decimal.Decimal(0)
        rows = [[decimal.Decimal(int(j == i)) for j in range(na)] for i in reversed(range(na))]  # rows 0 of M^(1-na..0)
        for _ in range(seq * 2 ** (levels - 1)):
            rows.append([-sum((ad[k] * rows[-1 - k][j] for k in range(na)), zero) for j in range(na)])
        # float() of a Decimal past float64's range is an infinity, as the power rounded is.
        return [np.array([[float(rows[na - 1 + seq * 2**l - i][j]) for j in range(na)] for i in range(na)])
                for l in range(levels)]


def sections_a(design, float32=False):
    a = scipy.signal.sos2tf(design)[1][1:]
    return a.astype(np.float32).astype(np.float64) if float32 else a



def _squared_powers(a, seq, levels, digits):
    with decimal.localcontext() as ctx:
        ctx.prec, ctx.Emax, ctx.Emin = digits, decimal.MAX_EMAX, decimal.MIN_EMIN
        na, zero = len(a), decimal.Decimal(0)

        def mul(p, q):
            return [[sum((p[i][k] * q[k][j] for k in range(na)), zero) for j in range(na)] for i in range(na)]

        base = [[decimal.Decimal(-float(a[j])) if i == 0 else decimal.Decimal(int(j == i - 1)) for j in range(na)]
                for i in range(na)]
        power = None
        for bit in bin(seq)[:1:-1]:
            if bit == "1":
                power = base if power is None else mul(power, base)
            base = mul(base, base)
        out = []
        for _ in range(levels):
            out.append(np.array([[float(v) for v in row] for row in power]))
            power = mul(power, power)
        return np.array(out)


def exact_powers_squared(a, seq, levels):
    """The same powers for any seq >= 1, squared from M in decimals with an exponent range no power leaves. A product's
    rounding grows through the powers (by 1e40 and more on crowded designs), so the digits double from 100 until two
    counts give the same float64 values."""
    digits, got = 100, _squared_powers(a, seq, levels, 100)
    while True:
        digits *= 2
        wider = _squared_powers(a, seq, levels, digits)
        if np.array_equal(wider, got, equal_nan=True):
            return list(wider)
        got = wider


def delayed_feedback_power(c, d, na, n, terms=3):
    """M^n of a = [-c, 0, ..., 0, d] (y[t] = c y[t-1] - d y[t-na]) in closed form, each entry rounded once: column 0 is
    the impulse response h, h[m] = sum over k of C(m - (na-1) k, k) (-d)^k c^(m - na k), and column j > 0 is -d h
    delayed by na - j. Terms from k = `terms` on weigh under (d m / c^na)^terms of the first (1e-887 for the values in
    use here), so the sum of the others, taken in integers (c and d are dyadic), rounds as the exact value does."""
    pc, qc = float(c).as_integer_ratio()
    pd, qd = float(d).as_integer_ratio()
    ec, ed = qc.bit_length() - 1, qd.bit_length() - 1  # c = pc 2^-ec, d = pd 2^-ed
    low = n - 2 * na + 2 - na * (terms - 1)
    powers = [pc ** low]
    for _ in range(low, n):
        powers.append(powers[-1] * pc)

    @functools.cache
    def h(m):  # h[m] 2^(ed (terms - 1) + ec m)
        return sum((comb(m - (na - 1) * k, k) * (-pd) ** k * powers[m - na * k - low])
                   << (ed * (terms - 1 - k) + ec * na * k) for k in range(terms) if m - na * k >= 0)

    def rounded(num, shift):  # num 2^-shift: int division rounds once; past float64's range, the infinity of its sign
        try:
            return num / (1 << shift)
        except OverflowError:
            return np.inf if num > 0 else -np.inf

    column0 = {m: rounded(h(m), ed * (terms - 1) + ec * m) for m in range(n - na + 1, n + 1)}
    delayed = {m: rounded(-pd * h(m), ed * terms + ec * m) for m in range(n - 2 * na + 2, n)}
    return np.array([[column0[n - i] if j == 0 else delayed[n - i - na + j] for j in range(na)] for i in range(na)])
