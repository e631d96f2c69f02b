// The inverse-CQT kernel texts: float arithmetic only, whatever the Dtype
// asked for, and every entry named as its encoder asks for it.
#include <gtest/gtest.h>

#include <string>

#include "metal/codegen/backend.h"
#include "metal/cqt/icqt_cg.h"
#include "metal/cqt/icqt_direct.h"

namespace {

using tonvik::codegen::Backend;
using tonvik::codegen::Dtype;

TEST(IcqtEmit, FloatKernelsNamedAsEncoded) {
    const auto& be = tonvik::codegen::metal_be();
    const struct {
        std::string (*emit)(Dtype, const Backend&);
        const char* entry;
    } kernels[] = {
        {tonvik::codegen::emit_icqt_dual, "tonvik_icqtdual"}, {tonvik::codegen::emit_icqt_ola, "tonvik_icqtola"},
        {tonvik::codegen::emit_vec_dot, "tonvik_vdot"},       {tonvik::codegen::emit_vec_axpby, "tonvik_vaxpby"},
        {tonvik::codegen::emit_cg_alpha, "tonvik_cgalpha"},   {tonvik::codegen::emit_cg_beta, "tonvik_cgbeta"},
    };
    for (const auto& k : kernels) {
        const std::string text = k.emit(Dtype{1}, be);
        EXPECT_NE(text.find(std::string("kernel void ") + k.entry + "("), std::string::npos) << k.entry;
        EXPECT_EQ(text.find("double"), std::string::npos) << k.entry;
    }
}

}  // namespace
