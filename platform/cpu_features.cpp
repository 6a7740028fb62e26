// The processor's features, from glibc's start-up survey where the build can read it and
// from CPUID otherwise: CPUID traps to the hypervisor in many virtual machines, several
// microseconds a call.
#include "platform/cpu_features.h"

#include <cstdlib>  // for __GLIBC__

#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#ifndef HWCAP_SHA2
#define HWCAP_SHA2 (1 << 6)  // Linux arch/arm64 uapi hwcap.h
#endif
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
// The header declares _Bool functions, which only GCC takes in C++.
#if defined(__GLIBC__) && !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#define RIZUZOV_GLIBC_CPU_FEATURES 1
#include <sys/platform/x86.h>
#endif
#endif

#if defined(RIZUZOV_GLIBC_CPU_FEATURES)

bool cpu_has_sha_extensions() {
  return CPU_FEATURE_ACTIVE(SSE4_1) && CPU_FEATURE_ACTIVE(SSSE3) && CPU_FEATURE_ACTIVE(SHA);
}

// Active: the processor has it and the system saves the registers it uses.
bool cpu_has_avx2() { return CPU_FEATURE_ACTIVE(AVX2); }

#elif defined(__x86_64__) || defined(__i386__)

namespace {

struct cpuid_leaves {
  bool present;    // leaf 7 exists
  unsigned ecx_1;  // leaf 1
  unsigned ebx_7;  // leaf 7, subleaf 0
};

cpuid_leaves read_leaves() {
  cpuid_leaves leaves{false, 0, 0};
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return leaves;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return leaves;
  leaves.ecx_1 = c;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return leaves;
  leaves.ebx_7 = b;
  leaves.present = true;
  return leaves;
}

}  // namespace

bool cpu_has_sha_extensions() {
  const cpuid_leaves leaves = read_leaves();
  const bool sse41 = (leaves.ecx_1 & bit_SSE4_1) != 0;
  const bool ssse3 = (leaves.ecx_1 & bit_SSSE3) != 0;
  const bool sha = (leaves.ebx_7 & (1u << 29)) != 0;  // CPUID.(EAX=7,ECX=0):EBX.SHA[bit 29]
  return leaves.present && sse41 && ssse3 && sha;
}

// Only the scan's windows use it, where glibc has told (the CPUID and XGETBV questions it
// would take are not worth their cost here).
bool cpu_has_avx2() { return false; }

#else

bool cpu_has_sha_extensions() { return false; }
bool cpu_has_avx2() { return false; }

#endif

#if defined(__aarch64__) && defined(__linux__)
bool cpu_has_arm_sha2() { return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0; }
#else
bool cpu_has_arm_sha2() { return false; }
#endif
