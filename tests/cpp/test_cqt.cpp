#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/threadpool.h"
#include "cpu/cqt_plan.h"

namespace {

using namespace tonvik::cpu;

CqtOctaveSource source(int level, int n_fft, int row_lo, const std::vector<double>& re,
                       const std::vector<double>& im, long long rows) {
    const long long width = rows ? static_cast<long long>(re.size()) / rows : 0;
    return {level, n_fft / 4, n_fft, row_lo, rows, width, re.data(), im.data()};
}

TEST(CqtPlan, RowSupportsComeFromTheStoredValues) {
    // n_fft 8: five columns. Row 0 all zero, row 1 imaginary only, row 2 has a
    // value that only the float plan flushes.
    const std::vector<double> re = {0, 0, 0, 0, 0,  //
                                    0, 0, 0, 0, 0,  //
                                    1e-40, 0, 2, 0, 0};
    const std::vector<double> im = {0, 0, 0, 0, 0,  //
                                    0, 3, 0, 4, 0,  //
                                    0, 0, 0, 0, 0};
    const std::vector<double> taps = {0.5, 0.25};
    const std::vector<CqtOctaveSource> list = {source(0, 8, 0, re, im, 3)};

    const CqtPlan<double> d = build_cqt_plan<double>(taps.data(), taps.size(), list);
    ASSERT_EQ(d.octaves.size(), 1u);
    const auto& od = d.octaves[0];
    EXPECT_EQ(od.rows, 3);
    EXPECT_EQ(std::vector<int>(od.first, od.first + 3), (std::vector<int>{5, 1, 0}));
    EXPECT_EQ(std::vector<int>(od.last, od.last + 3), (std::vector<int>{-1, 3, 2}));
    EXPECT_EQ(od.basis_re[10], 1e-40);
    EXPECT_EQ(d.taps, taps);

    const CqtPlan<float> f = build_cqt_plan<float>(taps.data(), taps.size(), list);
    const auto& of = f.octaves[0];
    EXPECT_EQ(std::vector<int>(of.first, of.first + 3), (std::vector<int>{5, 1, 2}));
    EXPECT_EQ(of.basis_re[10], 0.0f);
    EXPECT_EQ(of.basis_im[8], 4.0f);
}

TEST(CqtPlan, ViewsSurviveAMove) {
    const std::vector<double> re(2 * 9, 1.0), im(2 * 9, 0.0);
    CqtPlan<double> a = build_cqt_plan<double>(nullptr, 0, {source(1, 16, 3, re, im, 2)});
    CqtPlan<double> b = std::move(a);
    EXPECT_EQ(b.octaves[0].basis_re, b.storage[0].basis_re.data());
    EXPECT_EQ(b.octaves[0].first, b.storage[0].first.data());
    EXPECT_EQ(b.octaves[0].level, 1);
    EXPECT_EQ(b.octaves[0].row_lo, 3);
    EXPECT_TRUE(b.taps.empty());
}

TEST(CqtPlan, RefusesBasesOfAnotherWidth) {
    const std::vector<double> re(4 * 4, 1.0), im(4 * 4, 0.0);
    EXPECT_THROW(build_cqt_plan<double>(nullptr, 0, {source(0, 8, 0, re, im, 4)}), std::invalid_argument);
    // A basis without rows addresses nothing, whatever its width.
    EXPECT_NO_THROW(build_cqt_plan<float>(nullptr, 0, {source(0, 8, 0, re, im, 0)}));
}

TEST(CqtPlan, CallChecks) {
    const std::vector<double> re(3 * 9, 1.0), im(3 * 9, 0.0);
    const CqtPlan<double> plan = build_cqt_plan<double>(nullptr, 0, {source(1, 16, 2, re, im, 3)});
    const auto& oct = plan.octaves;
    EXPECT_NO_THROW(check_cqt_call(oct, 64, 2, 5, 10));
    EXPECT_NO_THROW(check_cqt_call<double>({}, 0, 0, 0, 0));  // nothing to compute
    EXPECT_THROW(check_cqt_call(oct, 64, 2, 4, 10), std::invalid_argument);   // rows beyond n_bins
    EXPECT_THROW(check_cqt_call(oct, 64, 1, 5, 10), std::invalid_argument);   // level outside
    EXPECT_THROW(check_cqt_call(oct, 64, 0, 5, 10), std::invalid_argument);   // no levels
    EXPECT_THROW(check_cqt_call(oct, 64, -1, 5, 10), std::invalid_argument);  // negative levels
    EXPECT_THROW(check_cqt_call(oct, 63, 2, 5, 10), std::invalid_argument);   // short taps
    EXPECT_THROW(check_cqt_call(oct, 64, 2, 5, -1), std::invalid_argument);   // negative frames
    EXPECT_THROW(check_cqt_call(oct, 64, 2, 5, std::numeric_limits<long long>::max() / 2),
                 std::invalid_argument);  // frame positions overflow
    for (int field = 0; field < 3; ++field) {
        auto bad = oct;
        if (field == 0) bad[0].hop = 0;
        if (field == 1) bad[0].n_fft = 0;
        if (field == 2) bad[0].row_lo = -1;
        EXPECT_THROW(check_cqt_call(bad, 64, 2, 5, 10), std::invalid_argument) << field;
    }
}

}  // namespace
