// Decibels of resident float32 tensors, their inverse and their gradient:
// one generated kernel each, encoded on the torch stream.
#include <stdexcept>
#include <string>

#include "cpu/db.h"
#include "metal/runtime/cache.h"
#include "metal/runtime/submit.h"
#include "metal/mel/emit_mel.h"
#include "tonvik_metal/binders.h"

namespace py = pybind11;

namespace tonvik::metal {

namespace {

using codegen::Dtype;

MTL::ComputePipelineState* db_pipeline(const char* key, std::string (*gen)(Dtype, const codegen::Backend&),
                                       const char* entry) {
    return cached_pipeline(key, [gen] { return gen(Dtype{1}, codegen::metal_be()); }, entry);
}

// The kernels index the tensors as float32 rows: each tensor, read or
// written, is float32 of the (items, n) the sizes give, or 1-D of their count.
void require_floats(const DlView& v, std::initializer_list<int64_t> extents, const char* what) {
    if (v.code != kDLFloat || v.bits != 32) throw std::invalid_argument(std::string(what) + " must be float32");
    require_layout(v, extents, what);
}

// The inverse reads each value alone: a tensor of total values as `_cpu` takes
// it, (items, n) of any split, or 1-D.
void require_inv_plane(const DlView& v, int64_t total, const char* what) {
    if (v.ndim == 2 && v.elements == uint64_t(total)) require_floats(v, {v.shape[0], v.shape[1]}, what);
    else require_floats(v, {total}, what);
}

void check_rows(int64_t items, int64_t n) {
    if (items < 0 || n < 0) throw std::invalid_argument("db: items and n must be non-negative");
}

void db_resident(const py::object& s_cap, const py::object& out_cap, int64_t items, int64_t n, double mul,
                 double amin, double cref, double topdb, bool hastop) {
    require_device();
    cpu::check_topdb("db", topdb, hastop);
    const DlView s = dl_borrow(s_cap, "db: s"), out = dl_borrow(out_cap, "db: out");
    check_rows(items, n);
    // The kernels compute in float32.
    cpu::check_db_args("db", mul, amin, &cref, topdb, hastop, true);
    require_floats(s, {items, n}, "db: S");
    require_floats(out, {items, n}, "db: out");
    // Each element is read before its own dB is written, by the thread that
    // writes it; the floor pass reads out alone.
    refuse_overlap("db", {{"out", out}}, {{"s", s}}, true);
    MTL::ComputePipelineState* p = db_pipeline("mdb", codegen::emit_db_fwd, "tonvik_db");
    if (items == 0) return;
    const float f[4] = {float(mul), float(amin), float(cref), float(topdb)};
    const int32_t top = hastop ? 1 : 0;
    submit(true, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(p);
        enc->setBuffer(s.data, s.byte_offset, 0);
        enc->setBuffer(out.data, out.byte_offset, 1);
        enc->setBytes(&n, 8, 2);
        for (int i = 0; i < 4; ++i) enc->setBytes(&f[i], 4, 3 + i);
        enc->setBytes(&top, 4, 7);
        enc->setThreadgroupMemoryLength(1024, 0);
        enc->dispatchThreadgroups(MTL::Size(uint64_t(items), 1, 1), MTL::Size(256, 1, 1));
        enc->endEncoding();
    });
}

void db_inv_resident(const py::object& d_cap, const py::object& out_cap, int64_t total, double mul, double ref) {
    require_device();
    const DlView d = dl_borrow(d_cap, "db_inv: d"), out = dl_borrow(out_cap, "db_inv: out");
    if (total < 0) throw std::invalid_argument("db_inv: total must be non-negative");
    cpu::check_db_arg("db_inv", "mul", mul, true);
    cpu::check_db_arg("db_inv", "ref", ref, true);
    require_inv_plane(d, total, "db_inv: D");
    require_inv_plane(out, total, "db_inv: out");
    refuse_overlap("db_inv", {{"out", out}}, {{"d", d}}, true);
    MTL::ComputePipelineState* p = db_pipeline("mdb_inv", codegen::emit_db_inv, "tonvik_db_inv");
    if (total == 0) return;
    const float f[2] = {float(mul), float(ref)};
    submit(true, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(p);
        enc->setBuffer(d.data, d.byte_offset, 0);
        enc->setBuffer(out.data, out.byte_offset, 1);
        enc->setBytes(&total, 8, 2);
        enc->setBytes(&f[0], 4, 3);
        enc->setBytes(&f[1], 4, 4);
        enc->dispatchThreadgroups(MTL::Size((uint64_t(total) + 255) / 256, 1, 1), MTL::Size(256, 1, 1));
        enc->endEncoding();
    });
}

void db_adjoint_resident(const py::object& s_cap, const py::object& g_cap, const py::object& gs_cap, int64_t items,
                         int64_t n, double mul, double amin, double topdb, bool hastop) {
    require_device();
    cpu::check_topdb("db_adjoint", topdb, hastop);
    const DlView s = dl_borrow(s_cap, "db_adjoint: s"), g = dl_borrow(g_cap, "db_adjoint: g"),
                 gs = dl_borrow(gs_cap, "db_adjoint: gs");
    check_rows(items, n);
    cpu::check_db_args("db_adjoint", mul, amin, nullptr, topdb, hastop, true);
    require_floats(s, {items, n}, "db_adjoint: S");
    require_floats(g, {items, n}, "db_adjoint: g");
    require_floats(gs, {items, n}, "db_adjoint: gS");
    // The peak and floor sums are taken before a barrier that every write
    // follows; each write then reads its own element of S and g alone.
    refuse_overlap("db_adjoint", {{"gs", gs}}, {{"s", s}, {"g", g}}, true);
    MTL::ComputePipelineState* p = db_pipeline("mdb_adj", codegen::emit_db_adj, "tonvik_db_adj");
    if (items == 0) return;
    const float f[3] = {float(mul), float(amin), float(topdb)};
    const int32_t top = hastop ? 1 : 0;
    submit(true, [&](MTL::CommandBuffer* cb) {
        MTL::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(p);
        enc->setBuffer(s.data, s.byte_offset, 0);
        enc->setBuffer(g.data, g.byte_offset, 1);
        enc->setBuffer(gs.data, gs.byte_offset, 2);
        enc->setBytes(&n, 8, 3);
        for (int i = 0; i < 3; ++i) enc->setBytes(&f[i], 4, 4 + i);
        enc->setBytes(&top, 4, 7);
        enc->setThreadgroupMemoryLength(2048, 0);
        enc->dispatchThreadgroups(MTL::Size(uint64_t(items), 1, 1), MTL::Size(256, 1, 1));
        enc->endEncoding();
    });
}

}  // namespace

void bind_db(py::module_& m) {
    m.def("db_resident", &db_resident, py::arg("s_cap"), py::arg("out_cap"), py::arg("items"), py::arg("n"),
          py::arg("mul"), py::arg("amin"), py::arg("cref"), py::arg("topdb"), py::arg("hastop"));
    m.def("db_inv_resident", &db_inv_resident, py::arg("d_cap"), py::arg("out_cap"), py::arg("total"), py::arg("mul"),
          py::arg("ref"));
    m.def("db_adjoint_resident", &db_adjoint_resident, py::arg("s_cap"), py::arg("g_cap"), py::arg("gs_cap"),
          py::arg("items"), py::arg("n"), py::arg("mul"), py::arg("amin"), py::arg("topdb"), py::arg("hastop"));
}

}  // namespace tonvik::metal
