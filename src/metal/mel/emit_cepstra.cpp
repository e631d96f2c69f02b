/*
 * Generates kernel source strings for cepstral coefficients over a dB mel plane and for their
 * gradient. Each function fills a Kernel's signature and a Builder's body, then joins them through
 * source. Forward, tonvik_cepmax gives each item's peak, and tonvik_cepstra reads peak[item] to
 * clamp every band at peak - topdb before the DCT. Backward, tonvik_cepmaxi finds the peak and its
 * index, and tonvik_cepadj writes every element of gM. tonvik_cepcsum then adds the floored
 * elements' gradient onto the peak element with +=, so it has to run after tonvik_cepadj.
 */
#include "metal/mel/emit_cepstra.h"

#include "metal/codegen/builder.h"
#include "metal/codegen/kernel.h"

namespace tonvik::codegen {

namespace {

std::string sizes(int n_mels, int n_out) {
    return "#define NIN " + std::to_string(n_mels) + "\n#define NOUT " + std::to_string(n_out) + "\n";
}

// The order is headers, dialect defines, the NIN/NOUT defines, the signature, then the body; the
// trailing brace closes the function that k.open() begins.
std::string source(const Backend& be, Dtype headers, const std::string& defines, const Kernel& k, const Builder& b) {
    return be.headers(headers) + emit_dialect_defs(be) + defines + k.open() + b.str() + "}\n";
}

// The start of an item's running maximum: -inf, so that an item of log10(0)
// (silence at eps 0) keeps a floor of -inf, as on the CPU.
std::string lowest(Dtype dt) { return dt == 2 ? "-1e300" : "as_type<float>(0xff800000u)"; }

// One threadgroup of 256 threads per item: tid and the item's base.
void item_start(Builder& b, Kernel& k, const char* n) {
    // The threadgroup area is raw bytes, and each kernel casts smem to its own reduction arrays.
    k.tg_type = "char";
    k.tg_name = "smem";
    b.f("int tid = $;", b.be->tid_in_block());
    // Items are contiguous runs of n elements, one per block x; the 256 threads stride through an
    // item by 256, so the launch must use 256 threads.
    b.f("I64 base = (I64)$ * $;", b.be->block_x(), n);
}

// The fixed-order tree over red; ties keep the lower slot, and with idx the
// index travels with its value.
void max_tree(Builder& b, bool idx) {
    // Halving from 128 needs all 256 slots filled and a barrier before the first step, after which
    // red[0] holds the maximum. The barrier sits outside the tid < s test, so every thread reaches
    // it.
    b.f("for (int s = 128; s > 0; s >>= 1) {");
    if (idx)
        b.f("  if (tid < s && red[tid + s] > red[tid]) { red[tid] = red[tid + s]; ridx[tid] = ridx[tid + s]; }");
    else
        b.f("  if (tid < s && red[tid + s] > red[tid]) red[tid] = red[tid + s];");
    b.f("  $", b.be->barrier());
    b.f("}");
}

// acc = sum over k of D[k][m] gc[item][k][t] (gc laid out (batch, NOUT, nf)).
void transposed_dct(Builder& b, const std::string& indent) {
    const std::string T = b.be->scalar(b.dt);
    // The generated code needs batch, t, m, nf, D and gc declared; k walks the NOUT coefficients
    // and gathers column m of D.
    b.f(indent + "$ acc = ($)0;", T, T);
    b.f(indent + "for (int k = 0; k < NOUT; ++k) acc += D[(I64)k*NIN + m] * gc[((I64)batch*NOUT + k)*nf + t];");
}

}  // namespace

std::string emit_cepstra_max(Dtype compute, Dtype storage, const Backend& be) {
    const std::string T = be.scalar(compute);
    Kernel k;
    k.name = "tonvik_cepmax";
    k.be = &be;
    k.in(be.scalar(storage), "M").out(T, "peak").scalar("I64", "n");
    Builder b(compute, be);
    item_start(b, k, "n");
    b.f("TG $* red = (TG $*)smem;", T, T);
    b.f("$ m = $;", T, lowest(compute));
    // Each thread keeps a private maximum over i = tid, tid + 256, and so on; when n is below 256
    // the idle threads contribute the -inf start.
    b.f("for (I64 i = tid; i < n; i += 256) { $ v = ($)M[base + i]; if (v > m) m = v; }", T, T);
    b.f("red[tid] = m;");
    b.barrier();
    max_tree(b, false);
    b.f("if (tid == 0) peak[$] = red[0];", be.block_x());
    // A storage Dtype 0 selects the headers of that type; any other storage uses the compute
    // type's.
    return source(be, storage == 0 ? storage : compute, "", k, b);
}

std::string emit_cepstra(int n_mels, int n_out, Dtype compute, Dtype storage, bool floor, const Backend& be) {
    const std::string T = be.scalar(compute), S = be.scalar(storage);
    Kernel k;
    k.name = "tonvik_cepstra";
    k.be = &be;
    k.in(S, "M").out(S, "out").in(T, "D").in(T, "peak").scalar("I64", "nt").scalar("int", "nf");
    k.scalar(T, "topdb");
    Builder b(compute, be);
    // There is one thread per (frame, coefficient) output. For NOUT 13, g = 30 gives f = 2 and k =
    // 4; the test drops the surplus threads of the last block of 256.
    b.f("I64 g = (I64)$ * 256 + $;", be.block_x(), be.tid_in_block());
    b.f("if (g >= nt * NOUT) return;");
    b.f("I64 f = g / NOUT;");
    b.f("int k = (int)(g % NOUT);");
    // Frames are grouped nf per item, so frame f clamps against the peak of item f / nf, and every
    // band of the frame gets the same floor.
    if (floor) b.f("$ lo = peak[f / nf] - topdb;", T);
    b.f("$ acc = ($)0;", T, T);
    b.f("for (int m = 0; m < NIN; ++m) {");
    b.f("  $ v = ($)M[f*NIN + m];", T, T);
    // A NaN band value passes unchanged, since v < lo is false for it.
    if (floor) b.f("  if (v < lo) v = lo;");
    b.f("  acc += D[(I64)k*NIN + m] * v;");
    b.f("}");
    b.f("out[f*NOUT + k] = $;", be.pack_real(storage, "acc"));
    return source(be, storage == 0 ? storage : compute, sizes(n_mels, n_out), k, b);
}

std::string emit_cepstra_maxidx(Dtype dt, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_cepmaxi";
    k.be = &be;
    k.in(T, "M").out(T, "peak").out("I64", "idx").scalar("I64", "n");
    Builder b(dt, be);
    item_start(b, k, "n");
    b.f("TG $* red = (TG $*)smem;", T, T);
    // ridx begins 256 I64 widths into smem, and red's 256 values of T lie before it.
    b.f("TG I64* ridx = (TG I64*)(smem + 256 * sizeof(I64));");
    b.f("$ m = $;", T, lowest(dt));
    // mi is the index within the item's plane, not within M, so tonvik_cepcsum can add it to the
    // plane's start directly.
    b.f("I64 mi = 0;");
    // Strictly greater: each thread keeps the first of its elements at its maximum.
    b.f("for (I64 i = tid; i < n; i += 256) { $ v = M[base + i]; if (v > m) { m = v; mi = i; } }", T);
    b.f("red[tid] = m;");
    b.f("ridx[tid] = mi;");
    b.barrier();
    max_tree(b, true);
    b.f("if (tid == 0) { peak[$] = red[0]; idx[$] = ridx[0]; }", be.block_x(), be.block_x());
    return source(be, dt, "", k, b);
}

std::string emit_cepstra_adj(int n_mels, int n_out, Dtype dt, bool floor, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_cepadj";
    k.be = &be;
    k.in(T, "M").out(T, "gM").in(T, "gc").in(T, "D").in(T, "peak").scalar("I64", "nf").scalar(T, "topdb");
    Builder b(dt, be);
    // q runs over the nf * NIN elements of one item's plane; for example, NIN 40 and q 85 give t =
    // 2 and m = 5.
    emit_elem_ids(b, "q", "nf * NIN", "batch", "");
    b.f("I64 t = q / NIN, m = q % NIN;");
    transposed_dct(b, "");
    b.f("I64 mi = ((I64)batch*nf + t)*NIN + m;");
    // The mask uses >=, so an element exactly on the floor keeps its gradient, while a NaN M fails
    // the test and gets 0; tonvik_cepcsum collects exactly those zeroed elements.
    if (floor)
        b.f("gM[mi] = M[mi] >= peak[batch] - topdb ? acc : ($)0;", T);
    else
        b.f("gM[mi] = acc;");
    return source(be, dt, sizes(n_mels, n_out), k, b);
}

std::string emit_cepstra_csum(int n_mels, int n_out, Dtype dt, const Backend& be) {
    const std::string T = be.scalar(dt);
    Kernel k;
    k.name = "tonvik_cepcsum";
    k.be = &be;
    k.in(T, "M").out(T, "gM").in(T, "gc").in(T, "D").in(T, "peak").in("I64", "idx").scalar("I64", "nf");
    k.scalar(T, "topdb");
    k.tg_type = "char";
    k.tg_name = "smem";
    Builder b(dt, be);
    b.f("int tid = $;", be.tid_in_block());
    // There is one block x per item and no bounds test, so every launched block must map to an
    // item.
    b.f("I64 batch = $;", be.block_x());
    b.f("TG $* red = (TG $*)smem;", T, T);
    b.f("$ fl = peak[batch] - topdb;", T);
    b.f("$ s = ($)0;", T, T);
    b.f("for (I64 q = tid; q < nf * NIN; q += 256) {");
    b.f("  I64 t = q / NIN, m = q % NIN;");
    // Floored and NaN entries alike hand their gradient to the peak.
    b.f("  if (!(M[((I64)batch*nf + t)*NIN + m] >= fl)) {");
    transposed_dct(b, "    ");
    b.f("    s += acc;");
    b.f("  }");
    b.f("}");
    b.f("red[tid] = s;");
    b.barrier();
    // The sum tree has a fixed order, so the routed total does not depend on thread timing.
    b.f("for (int st = 128; st > 0; st >>= 1) {");
    b.f("  if (tid < st) red[tid] += red[tid + st];");
    b.f("  $", be.barrier());
    b.f("}");
    // Only thread 0 writes, with +=, so the peak element keeps the term tonvik_cepadj gave it;
    // idx[batch] is an offset within the item's nf * NIN plane.
    b.f("if (tid == 0) gM[batch*nf*NIN + idx[batch]] += red[0];");
    return source(be, dt, sizes(n_mels, n_out), k, b);
}

}  // namespace tonvik::codegen
