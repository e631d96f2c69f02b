/*
 * Emits the register stages of an in-kernel FFT that follow its first radix. Each later stage gets
 * twiddle multiplies, an exchange of values between threads through threadgroup memory, and that
 * stage's small DFT from radix.h. emit_reg_stages drives the sequence. emit_boundary_owners
 * declares which index each group now owns and the empty slots it will fill. emit_plane_exchange
 * moves real parts and then imaginary parts through the shared array, with barriers between writes
 * and reads. store_stmt separately builds the statement that writes one output value.
 */
#include "metal/fft/reg_stages.h"

#include <cmath>

#include "metal/codegen/expr.h"
#include "metal/fft/radix.h"

namespace tonvik::codegen {

// Multiplies element y of each group by w^y. Without recurrence, the powers come from a chain of
// cmul by w1. With it, the angle idx * (-2*pi / N) becomes a base rotation through a single
// sincos, and each next power is one rotation of (wr, wi) by (br, bi), skipped after the last
// element.
void emit_stage_twiddles(Builder& b, Groups& groups, const std::vector<std::string>& idx, int N, int r, int count,
                         bool recurrence) {
    const std::string S = b.be->scalar(b.dt);
    for (int i = 0; i < count; ++i) {
        std::vector<std::string>& g = groups[i];
        if (!recurrence) {
            const Val w1 = b.twiddle(idx[i], N, false, false);
            Val w = w1;
            for (int y = 1; y < r; ++y) {
                if (y >= 2) w = b.call2("cmul", w, w1);
                g[y] = b.call2("cmul", Val{g[y]}, w).name;
            }
            continue;
        }
        // Angle, cosine and sine in float whatever the arithmetic: half would
        // lose the angle's low bits long before the values'.
        const std::string ag = b.fresh("ag"), br = b.fresh("br"), bi = b.fresh("bi"), wr = b.fresh("wr"),
                          wi = b.fresh("wi");
        b.f("float $ = (float)($) * $;", ag, idx[i], Builder::fmt(-2.0 * M_PI / N));
        b.f("float $, $; $", br, bi, b.be->sincos(b.dt, ag, br, bi));
        b.f("float $ = $, $ = $;", wr, br, wi, bi);
        for (int y = 1; y < r; ++y) {
            const Val w = b.cmk("(" + S + ")" + wr, "(" + S + ")" + wi);
            g[y] = b.call2("cmul", Val{g[y]}, w).name;
            if (y < r - 1)
                b.f("{ float t = $ * $ - $ * $; $ = $ * $ + $ * $; $ = t; }", wr, br, wi, bi, wi, wr, bi, wi, br, wr);
        }
    }
}

void emit_boundary_owners(Builder& b, bool plane, bool last, int C, int D, int E, int F, int G, int H,
                          const std::vector<int>& radices, const std::vector<int>& prefixes,
                          std::vector<std::string>& owners, std::vector<std::string>& twidx, Groups& groups) {
    (void)plane;  // every caller exchanges by planes
    (void)E;
    // Each of the G groups gets F freshly declared cplx slots for the exchange to fill.
    owners.assign(G, {});
    twidx.assign(G, {});
    groups.assign(G, std::vector<std::string>(F));
    // div[m] = D / (radices[0] * ... * radices[m]): the weight of digit m once reversed.
    std::vector<int> div;
    // Example: D = 8 with radices 2, 2, 2 gives div = 4, 2. With prefixes 1, 2, the loop below
    // sends rem = 3 to q = 1*2 + 1*4 = 6, the three-bit reversal of 3.
    if (last) {
        int q = D;
        for (int m = 0; m + 1 < H; ++m) div.push_back(q /= radices[m]);
    }
    for (int i = 0; i < G; ++i) {
        owners[i] = b.fresh("q");
        twidx[i] = b.fresh("j");
        if (last) {
            // On the last exchange the owner is the element's digit-reversed index, and the
            // twiddle index is fixed at 0.
            b.f("int $ = 0; { int rem = tid + $;", owners[i], i * C);
            for (int m = H - 2; m >= 0; --m)
                b.f("  { int d = rem / $; rem = rem % $; $ += d * $; }", prefixes[m], prefixes[m], owners[i], div[m]);
            b.f("}");
            twidx[i] = "0";
        } else {
            // Otherwise element g = tid + i C splits into owner q = g mod D and twiddle index j =
            // g / D.
            const Expr g = Expr(std::string("tid")) + Expr(i * C);
            b.f("int $ = $; int $ = $;", owners[i], g % Expr(D), twidx[i], g / Expr(D));
        }
        for (auto& u : groups[i]) {
            u = b.fresh("u");
            b.f("cplx $;", u);
        }
    }
}

void emit_plane_exchange(Builder& b, const Groups& cur, const Groups& next, const std::vector<std::string>& owners,
                         const std::vector<std::string>& twidx, int r, int L, int X, int X2, int Y, int Z, int Q,
                         int P, bool last) {
    // e and k are computed once per receiving group and reused for both planes.
    std::vector<std::string> e(X2), k(X2);
    for (int i = 0; i < X2; ++i) {
        const Expr q{owners[i]}, j{twidx[i]};
        e[i] = b.fresh("e");
        k[i] = b.fresh("k");
        b.f("int $ = $;", e[i], q / Expr(r) + Expr(L) * j);
        b.f("int $ = $;", k[i], q % Expr(r) * Expr(X));
    }
    // Moving one plane at a time needs one scalar slot per element. The barrier after the reads
    // keeps the next plane's writes from landing before every thread has read this one; it is left
    // out only after the y plane of the last exchange.
    for (const char* plane : {"x", "y"}) {
        for (int i = 0; i < X; ++i)
            for (int m = 0; m < r; ++m) b.f("v[wb + $] = $.$;", i + m * X, cur[i][m], plane);
        b.barrier();
        for (int i = 0; i < X2; ++i) {
            for (int m = 0; m < Y; ++m) {
                const Expr E = Expr(e[i]) + Expr(m * Z * L);
                // Reads use a row pitch of P + 1: position E maps to (E mod Q)(P + 1) + E / Q,
                // offset by k.
                b.f("$.$ = v[$];", next[i][m], plane, E % Expr(Q) * Expr(P + 1) + E / Expr(Q) + Expr(k[i]));
            }
        }
        if (!(last && plane[0] == 'y')) b.barrier();
    }
}

// Complex output is packed directly. Other modes bind re and im in a brace block so the value
// expression can name them, then pack one real. Any mode other than power and magnitude gets 10
// log10(power + EPS). In double everything stays double; otherwise sqrt and log go through the
// backend's float functions on a float cast.
std::string store_stmt(const Backend& be, OutMode mode, Dtype io, const std::string& scalar, const std::string& dst,
                       const std::string& re, const std::string& im) {
    if (mode == OutMode::complex) return dst + " = " + be.pack_complex(io, re, im) + ";";
    const bool dbl = scalar == "double";
    std::string value;
    switch (mode) {
        case OutMode::power: value = "(re*re + im*im)"; break;
        case OutMode::magnitude: value = dbl ? "sqrt(re*re + im*im)" : be.sqrtf_("(float)(re*re + im*im)"); break;
        default:
            value = dbl ? "((double)10*log10(re*re + im*im + (double)EPS))"
                        : "((float)10*" + be.log10f_("(float)(re*re + im*im) + (float)EPS") + ")";
    }
    return "{ " + scalar + " re=" + re + ", im=" + im + "; " + dst + " = " + be.pack_real(io, value) + "; }";
}

// Each pass twiddles stage s when N / p is at least 2. Unless s is the last stage, it then
// exchanges into radix s+1's layout and runs that DFT on every new group. So radices[0]'s DFT is
// never emitted here, and the last stage ends on its twiddles. Q is the group stride in tid, and P
// sets the shared row pitch.
Groups emit_reg_stages(Builder& b, Groups groups, std::vector<std::string> idx, int n, const std::vector<int>& radices,
                       const std::vector<int>& prefixes, int Q, int P, bool recurrence) {
    const int S = static_cast<int>(radices.size());
    for (int s = 0; s < S; ++s) {
        // G = n / (p Q) groups at this stage; for n = 64, p = 4, Q = 8 that gives 2.
        const int p = radices[s], L = prefixes[s], N = n / L, G = n / p / Q;
        if (N / p >= 2) emit_stage_twiddles(b, groups, idx, N, p, G, recurrence);
        if (s == S - 1) break;
        const int p2 = radices[s + 1], L2 = L * p, K = N / (p * p2), G2 = n / p2 / Q;
        // Marks the exchange into the final stage, which switches owners to digit-reversed output
        // indices.
        const bool last = s + 1 == S - 1;
        std::vector<std::string> owners, next_idx;
        Groups next;
        emit_boundary_owners(b, true, last, Q, L2, K, p2, G2, S, radices, prefixes, owners, next_idx, next);
        emit_plane_exchange(b, groups, next, owners, next_idx, p, L, G, G2, p2, K, Q, P, last);
        for (auto& g : next) g = emit_radix_dft(b, g, p2, false);
        groups = std::move(next);
        idx = std::move(next_idx);
    }
    return groups;
}

}  // namespace tonvik::codegen
