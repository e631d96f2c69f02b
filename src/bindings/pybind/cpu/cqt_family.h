#pragma once
// The inverse CQTs and chroma, registered by bind_cqt after cqt_cpu. They
// share the CQT plans, which bind_cqt hands over as its plan getters.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "cpu/cqt_plan.h"

namespace tonvik::cpu {

using TapsArray = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

// (octaves, taps converted to float64, plan_key) -> the plan of that precision.
template <class T>
using CqtPlanGetter = std::shared_ptr<const CqtPlan<T>> (*)(const pybind11::list&, const TapsArray&,
                                                            const std::string&);

// icqt_cg_cpu, then icqt_direct_cpu.
void bind_icqt(pybind11::module_& m, CqtPlanGetter<float> plan_f, CqtPlanGetter<double> plan_d);
// chroma_cpu, then chroma_adjoint_cpu.
void bind_chroma(pybind11::module_& m, CqtPlanGetter<float> plan_f, CqtPlanGetter<double> plan_d);

}  // namespace tonvik::cpu
