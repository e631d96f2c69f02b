"""An exact reference for powers of companion matrices, shared by the CPU and GPU tests of the IIR blocks."""
import decimal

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
