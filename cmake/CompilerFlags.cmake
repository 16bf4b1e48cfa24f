# pr_flags: warnings, architecture and sanitizer flags shared by every target.
add_library(pr_flags INTERFACE)
target_compile_options(pr_flags INTERFACE -Wall -Wextra -Wno-unused-parameter)
# Floating-point results follow the source: a*b+c rounds twice unless an fma is written (GCC fuses by
# default in C++ even in ISO mode).
target_compile_options(pr_flags INTERFACE -ffp-contract=off)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(pr_flags INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-class-memaccess>)
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  # NEON kernels compile through SIMDe here; FMA makes vfmaq_f32 a true fused multiply-add as on ARM.
  set(PR_X86_ARCH "-mavx2;-mfma;-mf16c" CACHE STRING "x86 code generation flags")
  target_compile_options(pr_flags INTERFACE ${PR_X86_ARCH})
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|armv8.*)$" AND NOT ANDROID)
  # The toolchain file sets -march; nothing to add.
endif()

# Hardening, as an Android build has it: stack protector, fortified C library calls (they need an
# optimised build; left out of sanitizer builds, whose interceptors replace those calls), full RELRO,
# no executable stack, and on AArch64 branch protection (BTI landing pads, return-address signing).
target_compile_options(pr_flags INTERFACE -fstack-protector-strong)
if(PR_SANITIZE STREQUAL "")
  target_compile_options(pr_flags INTERFACE
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  target_compile_options(pr_flags INTERFACE -mbranch-protection=standard)
endif()
target_link_options(pr_flags INTERFACE "LINKER:-z,relro,-z,now" "LINKER:-z,noexecstack")

if(PR_SANITIZE STREQUAL "address")
  target_compile_options(pr_flags INTERFACE -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=undefined,float-cast-overflow)
  target_link_options(pr_flags INTERFACE -fsanitize=address,undefined,float-cast-overflow)
elseif(PR_SANITIZE STREQUAL "thread")
  target_compile_options(pr_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(pr_flags INTERFACE -fsanitize=thread)
elseif(PR_SANITIZE STREQUAL "fuzzer")
  # libFuzzer builds (clang): coverage for the fuzzer everywhere, ASan and UBSan; fuzz/ links the fuzzer.
  target_compile_options(pr_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow
    -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer)
  target_link_options(pr_flags INTERFACE -fsanitize=address,undefined,float-cast-overflow)
elseif(NOT PR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PR_SANITIZE must be '', 'address', 'thread' or 'fuzzer'")
endif()
