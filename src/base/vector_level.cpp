// Probing the processor's vector support once, and the level that the scans use.
#include "base/vector_level.h"

namespace dorv {
namespace {

// -1 until the first query; then the level in force.
int current_level = -1;

VectorLevel probe_level() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  // The compiler's probe also checks that the operating system saves the wider registers.
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f")) {
    return VectorLevel::avx512bw;
  }
  if (__builtin_cpu_supports("avx2")) return VectorLevel::avx2;
  return VectorLevel::sse2;
#else
  return VectorLevel::portable;
#endif
}

}  // namespace

VectorLevel vector_level_supported() {
  static const VectorLevel supported = probe_level();
  return supported;
}

VectorLevel vector_level() {
  if (current_level < 0) current_level = static_cast<int>(vector_level_supported());
  return static_cast<VectorLevel>(current_level);
}

VectorLevel set_vector_level(VectorLevel level) {
  const VectorLevel supported = vector_level_supported();
  current_level = static_cast<int>(level < supported ? level : supported);
  return static_cast<VectorLevel>(current_level);
}

const char* vector_level_name(VectorLevel level) {
  switch (level) {
    case VectorLevel::portable:
      return "portable";
    case VectorLevel::sse2:
      return "sse2";
    case VectorLevel::avx2:
      return "avx2";
    case VectorLevel::avx512bw:
      return "avx512bw";
  }
  return "unknown";
}

}  // namespace dorv
