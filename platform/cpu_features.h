// What the processor offers and the system lets a program use, asked once per run.
#pragma once

// The SHA extensions with the SSSE3 and SSE4.1 instructions their code uses (x86 and x86-64).
bool cpu_has_sha_extensions();

// AVX2, with the system saving the 256-bit registers (x86 Linux with glibc; false elsewhere).
bool cpu_has_avx2();

// The ARMv8 SHA2 instructions (AArch64 Linux: the kernel's hardware capabilities).
bool cpu_has_arm_sha2();
