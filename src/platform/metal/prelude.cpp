/*
 * Builds the source text that is compiled ahead of each translated kernel library, so Metal-style
 * kernel code can compile as plain C++. The text declares the structures shared with the loaded
 * object: a launch record of buffer and threadgroup pointers, position, size and count; a runtime
 * table of barrier and shuffle callbacks; and kernel and parameter descriptors. It then defines a
 * small Metal-like namespace of vectors, math, synchronisation and atomics. `tvk_bind` must store
 * the runtime table before any kernel reaches a barrier or shuffle, because those calls go through
 * `tvk_rt`, which as a static pointer starts out null.
 */
#include "platform/metal/internal.h"

namespace tonvik::mtl {

// The C++ text placed before every translated library: the subset of
// metal_stdlib that generated kernels use, and the interface through which the
// loaded object reaches this layer. It includes no header, so a kernel
// compiles in a fraction of a second. The address-space words become macros
// at the very end, after the last use of those names as identifiers here.
const char* prelude_text() {
    return R"__(#line 1 "metal_stdlib"
struct tvk_launch {
  void* const* buf;
  void* const* tg;
  unsigned pos[3];
  unsigned size[3];
  unsigned count;
};
struct tvk_runtime {
  unsigned abi;
  void (*barrier)();
  void (*shuffle_xor)(const void* in, void* out, unsigned bytes, unsigned mask);
};
struct tvk_param {
  int kind;
  int index;
  unsigned long bytes;
};
struct tvk_kernel {
  const char* name;
  void (*run_group)(const tvk_launch*);
  void (*run_thread)(const tvk_launch*, unsigned);
  int nparams;
  const tvk_param* params;
};
static const tvk_runtime* tvk_rt;
extern "C" __attribute__((visibility("default"))) unsigned tvk_bind(const tvk_runtime* rt) {
  tvk_rt = rt;
  return 1;
}

namespace metal {
typedef _Float16 half;
typedef unsigned int uint;
typedef unsigned short ushort;
typedef unsigned char uchar;
typedef unsigned long ulong;

template <class T, int N> struct tvk_vec;
template <class T> struct alignas(2 * sizeof(T)) tvk_vec<T, 2> {
  T x, y;
  tvk_vec() = default;
  constexpr tvk_vec(T s) : x(s), y(s) {}
  template <class A, class B> constexpr tvk_vec(A a, B b) : x(T(a)), y(T(b)) {}
  template <class U> explicit constexpr tvk_vec(tvk_vec<U, 2> o) : x(T(o.x)), y(T(o.y)) {}
  T& operator[](int i) { return (&x)[i]; }
  T operator[](int i) const { return (&x)[i]; }
};
template <class T> struct alignas(4 * sizeof(T)) tvk_vec<T, 3> {
  T x, y, z;
  tvk_vec() = default;
  constexpr tvk_vec(T s) : x(s), y(s), z(s) {}
  template <class A, class B, class C> constexpr tvk_vec(A a, B b, C c) : x(T(a)), y(T(b)), z(T(c)) {}
  template <class U> explicit constexpr tvk_vec(tvk_vec<U, 3> o) : x(T(o.x)), y(T(o.y)), z(T(o.z)) {}
  T& operator[](int i) { return (&x)[i]; }
  T operator[](int i) const { return (&x)[i]; }
};
template <class T> struct alignas(4 * sizeof(T)) tvk_vec<T, 4> {
  T x, y, z, w;
  tvk_vec() = default;
  constexpr tvk_vec(T s) : x(s), y(s), z(s), w(s) {}
  template <class A, class B, class C, class D>
  constexpr tvk_vec(A a, B b, C c, D d) : x(T(a)), y(T(b)), z(T(c)), w(T(d)) {}
  template <class U>
  explicit constexpr tvk_vec(tvk_vec<U, 4> o) : x(T(o.x)), y(T(o.y)), z(T(o.z)), w(T(o.w)) {}
  T& operator[](int i) { return (&x)[i]; }
  T operator[](int i) const { return (&x)[i]; }
};

template <class T> struct tvk_is_scalar { static constexpr bool value = false; };
#define TVK_SCALAR(T) template <> struct tvk_is_scalar<T> { static constexpr bool value = true; };
TVK_SCALAR(bool) TVK_SCALAR(char) TVK_SCALAR(signed char) TVK_SCALAR(unsigned char)
TVK_SCALAR(short) TVK_SCALAR(unsigned short) TVK_SCALAR(int) TVK_SCALAR(unsigned int)
TVK_SCALAR(long) TVK_SCALAR(unsigned long) TVK_SCALAR(long long) TVK_SCALAR(unsigned long long)
TVK_SCALAR(_Float16) TVK_SCALAR(float) TVK_SCALAR(double)
#undef TVK_SCALAR

// Element-wise operators; a scalar operand takes the vector's element type, as
// in Metal, so half2 * 0.5f stays half2.
#define TVK_VEC_OP(OP)                                                                  \
  template <class T, int N> inline tvk_vec<T, N> operator OP(tvk_vec<T, N> a, tvk_vec<T, N> b) { \
    tvk_vec<T, N> r;                                                                    \
    for (int i = 0; i < N; ++i) r[i] = a[i] OP b[i];                                    \
    return r;                                                                           \
  }                                                                                     \
  template <class T, int N, class S, bool ok = tvk_is_scalar<S>::value>                 \
  inline tvk_vec<T, N> operator OP(tvk_vec<T, N> a, S s) {                              \
    static_assert(ok, "unsupported operand");                                           \
    tvk_vec<T, N> r;                                                                    \
    for (int i = 0; i < N; ++i) r[i] = a[i] OP T(s);                                    \
    return r;                                                                           \
  }                                                                                     \
  template <class T, int N, class S, bool ok = tvk_is_scalar<S>::value>                 \
  inline tvk_vec<T, N> operator OP(S s, tvk_vec<T, N> a) {                              \
    static_assert(ok, "unsupported operand");                                           \
    tvk_vec<T, N> r;                                                                    \
    for (int i = 0; i < N; ++i) r[i] = T(s) OP a[i];                                    \
    return r;                                                                           \
  }                                                                                     \
  template <class T, int N, class S> inline tvk_vec<T, N>& operator OP##=(tvk_vec<T, N>& a, S s) { \
    a = a OP s;                                                                         \
    return a;                                                                           \
  }
TVK_VEC_OP(+)
TVK_VEC_OP(-)
TVK_VEC_OP(*)
TVK_VEC_OP(/)
#undef TVK_VEC_OP
template <class T, int N> inline tvk_vec<T, N> operator-(tvk_vec<T, N> a) {
  for (int i = 0; i < N; ++i) a[i] = -a[i];
  return a;
}
template <class T, int N> inline tvk_vec<T, N> operator+(tvk_vec<T, N> a) { return a; }

#define TVK_VEC_NAMES(T, P)                                                   \
  typedef tvk_vec<T, 2> P##2;                                                 \
  typedef tvk_vec<T, 3> P##3;                                                 \
  typedef tvk_vec<T, 4> P##4;
TVK_VEC_NAMES(float, float)
TVK_VEC_NAMES(half, half)
TVK_VEC_NAMES(int, int)
TVK_VEC_NAMES(uint, uint)
TVK_VEC_NAMES(short, short)
TVK_VEC_NAMES(ushort, ushort)
TVK_VEC_NAMES(char, char)
TVK_VEC_NAMES(uchar, uchar)
TVK_VEC_NAMES(long, long)
TVK_VEC_NAMES(ulong, ulong)
TVK_VEC_NAMES(bool, bool)
#undef TVK_VEC_NAMES

// Math. Metal has no double: a double argument (an unsuffixed literal) is
// taken as float. half results are computed in float and rounded once.
#define TVK_F1(NAME, F)                                                       \
  inline float NAME(float x) { return F(x); }                                 \
  inline half NAME(half x) { return (half)F((float)x); }                      \
  inline float NAME(double x) { return F((float)x); }                         \
  template <class T, int N> inline tvk_vec<T, N> NAME(tvk_vec<T, N> v) {      \
    for (int i = 0; i < N; ++i) v[i] = NAME(v[i]);                            \
    return v;                                                                 \
  }
#define TVK_F2(NAME, F)                                                       \
  inline float NAME(float x, float y) { return F(x, y); }                     \
  inline half NAME(half x, half y) { return (half)F((float)x, (float)y); }    \
  inline float NAME(double x, double y) { return F((float)x, (float)y); }
TVK_F1(cos, __builtin_cosf)
TVK_F1(sin, __builtin_sinf)
TVK_F1(tan, __builtin_tanf)
TVK_F1(acos, __builtin_acosf)
TVK_F1(asin, __builtin_asinf)
TVK_F1(atan, __builtin_atanf)
TVK_F1(cosh, __builtin_coshf)
TVK_F1(sinh, __builtin_sinhf)
TVK_F1(tanh, __builtin_tanhf)
TVK_F1(sqrt, __builtin_sqrtf)
TVK_F1(exp, __builtin_expf)
TVK_F1(exp2, __builtin_exp2f)
TVK_F1(log, __builtin_logf)
TVK_F1(log2, __builtin_log2f)
TVK_F1(log10, __builtin_log10f)
TVK_F1(fabs, __builtin_fabsf)
TVK_F1(floor, __builtin_floorf)
TVK_F1(ceil, __builtin_ceilf)
TVK_F1(round, __builtin_roundf)
TVK_F1(rint, __builtin_rintf)
TVK_F1(trunc, __builtin_truncf)
inline float tvk_rsqrt(float x) { return 1.0f / __builtin_sqrtf(x); }
inline float tvk_exp10(float x) { return __builtin_powf(10.0f, x); }
TVK_F1(rsqrt, tvk_rsqrt)
TVK_F1(exp10, tvk_exp10)
TVK_F2(pow, __builtin_powf)
TVK_F2(powr, __builtin_powf)
TVK_F2(atan2, __builtin_atan2f)
TVK_F2(fmod, __builtin_fmodf)
TVK_F2(fmin, __builtin_fminf)
TVK_F2(fmax, __builtin_fmaxf)
TVK_F2(copysign, __builtin_copysignf)
#undef TVK_F1
#undef TVK_F2
inline float fma(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
inline half fma(half a, half b, half c) { return (half)__builtin_fmaf((float)a, (float)b, (float)c); }
inline float abs(float x) { return __builtin_fabsf(x); }
inline half abs(half x) { return (half)__builtin_fabsf((float)x); }
inline int abs(int x) { return x < 0 ? -x : x; }
inline long abs(long x) { return x < 0 ? -x : x; }
template <class T> inline T min(T a, T b) { return b < a ? b : a; }
template <class T> inline T max(T a, T b) { return a < b ? b : a; }
template <class T> inline T clamp(T x, T lo, T hi) { return min(max(x, lo), hi); }
template <class T> inline T select(T a, T b, bool c) { return c ? b : a; }
template <class T> inline T sign(T x) { return x > T(0) ? T(1) : (x < T(0) ? T(-1) : T(0)); }
template <class T> inline T mix(T a, T b, T t) { return a + (b - a) * t; }
inline bool isnan(float x) { return __builtin_isnan(x); }
inline bool isnan(half x) { return __builtin_isnan((float)x); }
inline bool isinf(float x) { return __builtin_isinf(x); }
inline bool isinf(half x) { return __builtin_isinf((float)x); }
inline bool isfinite(float x) { return __builtin_isfinite(x); }
inline bool isfinite(half x) { return __builtin_isfinite((float)x); }
template <class T, int N> inline T dot(tvk_vec<T, N> a, tvk_vec<T, N> b) {
  T s = a[0] * b[0];
  for (int i = 1; i < N; ++i) s += a[i] * b[i];
  return s;
}
template <class T, int N> inline T length(tvk_vec<T, N> a) { return sqrt(dot(a, a)); }
inline uint reverse_bits(uint x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
  return (x >> 16) | (x << 16);
}
inline int reverse_bits(int x) { return (int)reverse_bits((uint)x); }
inline uint popcount(uint x) { return (uint)__builtin_popcount(x); }
inline uint clz(uint x) { return x ? (uint)__builtin_clz(x) : 32u; }
inline uint ctz(uint x) { return x ? (uint)__builtin_ctz(x) : 32u; }
template <class T, class F> inline T as_type(F v) {
  static_assert(sizeof(T) == sizeof(F), "as_type needs equal sizes");
  return __builtin_bit_cast(T, v);
}
namespace precise { using metal::cos; using metal::sin; using metal::sqrt; using metal::exp;
                    using metal::log; using metal::pow; using metal::tan; using metal::rsqrt; }
namespace fast { using metal::cos; using metal::sin; using metal::sqrt; using metal::exp;
                 using metal::log; using metal::pow; using metal::tan; using metal::rsqrt; }

// Synchronisation: a barrier or a SIMD exchange suspends the calling thread
// until the others of its threadgroup (or SIMD group of 32) have come.
enum class mem_flags : unsigned { mem_none = 0, mem_device = 1, mem_threadgroup = 2, mem_texture = 4 };
inline mem_flags operator|(mem_flags a, mem_flags b) { return mem_flags((unsigned)a | (unsigned)b); }
inline void threadgroup_barrier(mem_flags) { tvk_rt->barrier(); }
inline void simdgroup_barrier(mem_flags) { tvk_rt->barrier(); }
template <class T> inline T simd_shuffle_xor(T v, ushort mask) {
  static_assert(sizeof(T) <= 16, "simd_shuffle_xor of a type over 16 bytes");
  T r;
  tvk_rt->shuffle_xor(&v, &r, sizeof(T), mask);
  return r;
}

// Atomics: relaxed read-modify-write on the word itself; threadgroups run on
// several OS threads at once.
enum memory_order { memory_order_relaxed = 0 };
template <class T> struct tvk_atomic { T v; };
typedef tvk_atomic<int> atomic_int;
typedef tvk_atomic<uint> atomic_uint;
typedef tvk_atomic<float> atomic_float;
template <class T> inline T atomic_load_explicit(const volatile tvk_atomic<T>* a, memory_order) {
  return __atomic_load_n(&a->v, __ATOMIC_RELAXED);
}
inline float atomic_load_explicit(const volatile atomic_float* a, memory_order) {
  uint u = __atomic_load_n((const volatile uint*)&a->v, __ATOMIC_RELAXED);
  return __builtin_bit_cast(float, u);
}
template <class T> inline void atomic_store_explicit(volatile tvk_atomic<T>* a, T x, memory_order) {
  __atomic_store_n(&a->v, x, __ATOMIC_RELAXED);
}
inline void atomic_store_explicit(volatile atomic_float* a, float x, memory_order) {
  __atomic_store_n((volatile uint*)&a->v, __builtin_bit_cast(uint, x), __ATOMIC_RELAXED);
}
#define TVK_ATOMIC_INT(NAME, B)                                                               \
  inline int NAME(volatile atomic_int* a, int x, memory_order) { return B(&a->v, x, __ATOMIC_RELAXED); } \
  inline uint NAME(volatile atomic_uint* a, uint x, memory_order) { return B(&a->v, x, __ATOMIC_RELAXED); }
TVK_ATOMIC_INT(atomic_fetch_add_explicit, __atomic_fetch_add)
TVK_ATOMIC_INT(atomic_fetch_sub_explicit, __atomic_fetch_sub)
TVK_ATOMIC_INT(atomic_fetch_and_explicit, __atomic_fetch_and)
TVK_ATOMIC_INT(atomic_fetch_or_explicit, __atomic_fetch_or)
TVK_ATOMIC_INT(atomic_fetch_xor_explicit, __atomic_fetch_xor)
TVK_ATOMIC_INT(atomic_exchange_explicit, __atomic_exchange_n)
#undef TVK_ATOMIC_INT
template <class T> inline T tvk_atomic_update(volatile tvk_atomic<T>* a, T x, bool want_max) {
  T old = __atomic_load_n(&a->v, __ATOMIC_RELAXED);
  while ((want_max ? old < x : x < old) &&
         !__atomic_compare_exchange_n(&a->v, &old, x, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}
inline int atomic_fetch_max_explicit(volatile atomic_int* a, int x, memory_order) { return tvk_atomic_update(a, x, true); }
inline uint atomic_fetch_max_explicit(volatile atomic_uint* a, uint x, memory_order) { return tvk_atomic_update(a, x, true); }
inline int atomic_fetch_min_explicit(volatile atomic_int* a, int x, memory_order) { return tvk_atomic_update(a, x, false); }
inline uint atomic_fetch_min_explicit(volatile atomic_uint* a, uint x, memory_order) { return tvk_atomic_update(a, x, false); }
inline float atomic_fetch_add_explicit(volatile atomic_float* a, float x, memory_order) {
  volatile uint* w = (volatile uint*)&a->v;
  uint old = __atomic_load_n(w, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(w, &old, __builtin_bit_cast(uint, __builtin_bit_cast(float, old) + x),
                                      true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return __builtin_bit_cast(float, old);
}
inline float atomic_fetch_sub_explicit(volatile atomic_float* a, float x, memory_order o) {
  return atomic_fetch_add_explicit(a, -x, o);
}
inline float atomic_exchange_explicit(volatile atomic_float* a, float x, memory_order) {
  uint old = __atomic_exchange_n((volatile uint*)&a->v, __builtin_bit_cast(uint, x), __ATOMIC_RELAXED);
  return __builtin_bit_cast(float, old);
}
}  // namespace metal

// Built-in kernel arguments in the width the kernel declares them.
template <class T> inline T tvk_builtin(const unsigned* v) { return T(v[0]); }
template <> inline metal::uint2 tvk_builtin<metal::uint2>(const unsigned* v) { return metal::uint2(v[0], v[1]); }
template <> inline metal::uint3 tvk_builtin<metal::uint3>(const unsigned* v) { return metal::uint3(v[0], v[1], v[2]); }
template <> inline metal::ushort2 tvk_builtin<metal::ushort2>(const unsigned* v) { return metal::ushort2(v[0], v[1]); }
template <> inline metal::ushort3 tvk_builtin<metal::ushort3>(const unsigned* v) { return metal::ushort3(v[0], v[1], v[2]); }

#define device
#define threadgroup
#define thread
#define constant const
)__";
}

}  // namespace tonvik::mtl
