// Frame features whose kernels are a strided loop and a fixed-order tree per
// threadgroup (RMS, onset) or one thread per frame (tonnetz).
#include "metal/features/emit_frame_features.h"

#include <sstream>

#include "metal/codegen/builder.h"
#include "metal/codegen/kernel.h"

namespace tonvik::codegen {

namespace {

// One 256-thread group per row: the tree's view of smem, tid and row.
void tree_prologue(Kernel& k, Builder& b) {
    const std::string A = b.be->scalar(b.dt);
    k.tg_type = "char";
    k.tg_name = "smem";
    b.f("$ red = ($)smem;", b.be->tg_ptr(A), b.be->tg_ptr(A));
    b.f("int tid = $;", b.be->tid_in_block());
    b.f("I64 row = $;", b.be->block_x());
}

// red[tid] = sum, then the tree over 256 partial sums.
void tree256(Builder& b) {
    b.f("red[tid] = sum;");
    b.barrier();
    b.f("for (int s = 128; s > 0; s >>= 1) {");
    b.f("  if (tid < s) red[tid] += red[tid + s];");
    b.barrier();
    b.f("}");
}

Kernel named(const char* name, const Backend& be) {
    Kernel k;
    k.name = name;
    k.be = &be;
    return k;
}

std::string source(const Backend& be, Dtype dt, const Kernel& k, const Builder& b, const std::string& defs = {}) {
    return be.headers(dt) + emit_dialect_defs(be) + defs + k.open() + b.str() + "}\n";
}

// The 6 x 12 basis: sine and cosine rows of the circles of fifths, minor
// thirds and major thirds (radii 1, 1, 0.5), the exact values rounded once.
constexpr double kS = 0.8660254037844386, kH = 0.4330127018922193;
constexpr double kBasis[6][12] = {
    {0, -0.5, kS, -1, kS, -0.5, 0, 0.5, -kS, 1, -kS, 0.5},
    {1, -kS, 0.5, 0, -0.5, kS, -1, kS, -0.5, 0, 0.5, -kS},
    {0, -1, 0, 1, 0, -1, 0, 1, 0, -1, 0, 1},
    {1, 0, -1, 0, 1, 0, -1, 0, 1, 0, -1, 0},
    {0, kH, -kH, 0, kH, -kH, 0, kH, -kH, 0, kH, -kH},
    {0.5, -0.25, -0.25, 0.5, -0.25, -0.25, 0.5, -0.25, -0.25, 0.5, -0.25, -0.25},
};

}  // namespace

std::string emit_rms(Dtype accumulate, Dtype data, const Backend& be) {
    const std::string A = be.scalar(accumulate), D = be.scalar(data);
    Kernel k = named("tonvik_rms", be);
    k.in(D, "x").out(D, "out").scalar("I64", "length").scalar("I64", "frames");
    k.scalar("int", "frame_length").scalar("int", "hop").scalar("int", "pad");
    Builder b(accumulate, be);
    tree_prologue(k, b);
    b.f("I64 batch = row / frames, frame = row - batch * frames;");
    b.f("I64 start = frame * hop - pad;");
    b.f("$ sum = ($)0;", A, A);
    b.f("for (int j = tid; j < frame_length; j += 256) {");
    b.f("  I64 q = start + j;");
    // A one-sample signal reads its sample at every position.
    b.f("  if (length == 1) q = 0;");
    b.f("  else if (q < 0 || q >= length) {");
    b.f("    I64 period = 2 * (length - 1);");
    b.f("    q %= period; if (q < 0) q += period;");
    b.f("    if (q >= length) q = period - q;");
    b.f("  }");
    b.f("  $ v = ($)x[batch * length + q];", A, A);
    b.f("  sum += v * v;");
    b.f("}");
    tree256(b);
    b.f("if (tid == 0) out[row] = $;", be.pack_real(data, be.sqrtf_("red[0] / (" + A + ")frame_length")));
    return source(be, accumulate, k, b);
}

std::string emit_rms_adjoint(Dtype dt, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k = named("tonvik_rms_adj", be);
    k.in(T, "x").in(T, "rms").in(T, "gy").out(T, "gx").scalar("I64", "length").scalar("I64", "frames");
    k.scalar("int", "frame_length").scalar("int", "hop").scalar("int", "pad");
    Builder b(dt, be);
    b.f("I64 n = (I64)$ * 256 + $;", be.block_x(), be.tid_in_block());
    b.f("I64 batch = $;", be.block_y());
    b.f("if (n >= length) return;");
    b.f("const DEV $* rr = rms + batch * frames;", T);
    b.f("const DEV $* gr = gy + batch * frames;", T);
    b.f("I64 N = frame_length, span = length + 2 * (I64)pad;");
    b.f("$ sum = ($)0, xv = x[batch * length + n];", T, T);
    // Every padded position that reads sample n: p = n + kP and p = -n + kP
    // (one family at the edges), folded as often as the padding reaches;
    // hop 0 is the single frame at position 0.
    b.f("I64 period = 2 * (length - 1);");
    b.f("int families = (length == 1 || n == 0 || n == length - 1) ? 1 : 2;");
    b.f("for (int fam = 0; fam < families; ++fam) {");
    b.f("  I64 base = fam == 0 ? n : period - n;");
    b.f("  I64 q = length == 1 ? 0 : base - ((base + pad) / period) * period + pad;");
    b.f("  for (; q < span; q += (length == 1 ? 1 : period)) {");
    b.f("    I64 t0 = 0, t1 = 0;");
    b.f("    if (hop > 0) {");
    b.f("      t0 = (q - N + hop) / hop; if (t0 < 0) t0 = 0;");
    b.f("      t1 = q / hop; if (t1 > frames - 1) t1 = frames - 1;");
    b.f("    } else if (q >= N) {");
    b.f("      continue;");
    b.f("    }");
    b.f("    for (I64 t = t0; t <= t1; ++t) {");
    b.f("      $ rv = rr[t];", T);
    // x inside the sum, as _cpu has it: a sample that no frame with an RMS
    // above 0 covers gets 0, even where it is NaN or inf.
    b.f("      if (rv > ($)0) sum += xv * gr[t] / (rv * ($)frame_length);", T, T);
    b.f("    }");
    b.f("  }");
    b.f("}");
    b.f("gx[batch * length + n] = sum;");
    return source(be, dt, k, b);
}

std::string emit_onset(Dtype accumulate, Dtype data, const Backend& be) {
    const std::string A = be.scalar(accumulate), D = be.scalar(data);
    Kernel k = named("tonvik_onset", be);
    k.in(D, "m").out(D, "out").scalar("I64", "frames").scalar("I64", "bins");
    Builder b(accumulate, be);
    tree_prologue(k, b);
    b.f("I64 frame = row % frames;");
    b.f("$ sum = ($)0;", A, A);
    b.f("if (frame > 0) {");
    b.f("  for (I64 k = tid; k < bins; k += 256) {");
    b.f("    $ d = ($)m[row * bins + k] - ($)m[(row - 1) * bins + k];", A, A, A);
    // max(d, 0) as the CPU takes it: a NaN rise is kept, not dropped.
    b.f("    if (!(d < ($)0)) sum += d;", A);
    b.f("  }");
    b.f("}");
    tree256(b);
    b.f("if (tid == 0) out[row] = $;", be.pack_real(data, "red[0] / (" + A + ")bins"));
    return source(be, accumulate, k, b);
}

std::string emit_onset_adjoint(Dtype dt, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k = named("tonvik_onset_adj", be);
    k.in(T, "m").in(T, "gy").out(T, "gm").scalar("I64", "frames").scalar("I64", "bins");
    Builder b(dt, be);
    b.f("I64 row = $;", be.block_x());
    b.f("I64 frame = row % frames;");
    b.f("for (I64 k = $; k < bins; k += 256) {", be.tid_in_block());
    b.f("  $ g = ($)0;", T, T);
    // Strict rises only, as the forward counts them.
    b.f("  if (frame > 0 && m[row * bins + k] > m[(row - 1) * bins + k]) g += gy[row] / ($)bins;", T);
    b.f("  if (frame + 1 < frames && m[(row + 1) * bins + k] > m[row * bins + k]) g -= gy[row + 1] / ($)bins;", T);
    b.f("  gm[row * bins + k] = g;");
    b.f("}");
    return source(be, dt, k, b);
}

std::string emit_tonnetz_basis(const std::string& type, const Backend& be) {
    std::ostringstream os;
    os.precision(17);
    os << be.func_qual() << type << " tonvik_tonnetz_basis(int d, int p) {\n  switch (d) {\n";
    for (int d = 0; d < 6; ++d) {
        os << "  case " << d << ":\n    switch (p) {\n";
        for (int p = 0; p < 12; ++p) os << "    case " << p << ": return (" << type << ")" << kBasis[d][p] << ";\n";
        os << "    }\n";
    }
    os << "  }\n  return (" << type << ")0;\n}\n";
    return os.str();
}

namespace {

// row, its guard and the plain sum of its 12 chroma values.
void tonnetz_row(Builder& b, const std::string& A) {
    b.f("I64 row = (I64)$ * 256 + $;", b.be->block_x(), b.be->tid_in_block());
    b.f("if (row >= rows) return;");
    b.f("$ sum = ($)0;", A, A);
    b.f("for (int p = 0; p < 12; ++p) sum += ($)c[row * 12 + p];", A);
}

}  // namespace

std::string emit_tonnetz(Dtype accumulate, Dtype data, const Backend& be) {
    const std::string A = be.scalar(accumulate), D = be.scalar(data);
    Kernel k = named("tonvik_tonnetz", be);
    k.in(D, "c").out(D, "out").scalar("I64", "rows");
    Builder b(accumulate, be);
    tonnetz_row(b, A);
    b.f("for (int d = 0; d < 6; ++d) {");
    b.f("  $ value = ($)0;", A, A);
    b.f("  for (int p = 0; p < 12; ++p) value += tonvik_tonnetz_basis(d, p) * ($)c[row * 12 + p];", A);
    b.f("  out[row * 6 + d] = $;", be.pack_real(data, "sum > (" + A + ")0 ? value / sum : (" + A + ")0"));
    b.f("}");
    return source(be, accumulate, k, b, emit_tonnetz_basis(A, be));
}

std::string emit_tonnetz_adjoint(Dtype dt, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k = named("tonvik_tonnetz_adj", be);
    k.in(T, "c").in(T, "gy").out(T, "gc").scalar("I64", "rows");
    Builder b(dt, be);
    tonnetz_row(b, T);
    // A sum that is not above 0 (NaN included) has a forward of zeros, and no gradient.
    b.f("if (!(sum > ($)0)) {", T);
    b.f("  for (int p = 0; p < 12; ++p) gc[row * 12 + p] = ($)0;", T);
    b.f("  return;");
    b.f("}");
    b.f("$ dot = ($)0;", T, T);
    b.f("for (int d = 0; d < 6; ++d) {");
    b.f("  $ value = ($)0;", T, T);
    b.f("  for (int p = 0; p < 12; ++p) value += tonvik_tonnetz_basis(d, p) * c[row * 12 + p];");
    b.f("  dot += gy[row * 6 + d] * (value / sum);");
    b.f("}");
    b.f("for (int p = 0; p < 12; ++p) {");
    b.f("  $ projected = ($)0;", T, T);
    b.f("  for (int d = 0; d < 6; ++d) projected += gy[row * 6 + d] * tonvik_tonnetz_basis(d, p);");
    b.f("  gc[row * 12 + p] = (projected - dot) / sum;");
    b.f("}");
    return source(be, dt, k, b, emit_tonnetz_basis(T, be));
}

}  // namespace tonvik::codegen
