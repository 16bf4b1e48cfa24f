# Third-party code of the WebAssembly build, compiled from sources: libyuv and cJSON (the unpacked
# Debian source packages, scripts/debian_source.sh) and SIMDe's headers from the build machine.
set(PR_YUV_SOURCE_DIR "" CACHE PATH "libyuv sources")
set(PR_CJSON_SOURCE_DIR "" CACHE PATH "cJSON sources")
set(PR_SIMDE_DIR /usr/include/simde CACHE PATH "SIMDe headers")
if(NOT EXISTS "${PR_YUV_SOURCE_DIR}/include/libyuv.h" OR NOT EXISTS "${PR_CJSON_SOURCE_DIR}/cJSON.c")
  message(FATAL_ERROR "the WebAssembly build needs PR_YUV_SOURCE_DIR and PR_CJSON_SOURCE_DIR (scripts/debian_source.sh)")
endif()
if(NOT EXISTS "${PR_SIMDE_DIR}/arm/neon.h")
  message(FATAL_ERROR "no SIMDe headers in PR_SIMDE_DIR (${PR_SIMDE_DIR})")
endif()

# The emscripten sysroot replaces /usr/include: SIMDe alone is made visible through a folder of its own.
set(simde_root ${CMAKE_BINARY_DIR}/simde-include)
file(MAKE_DIRECTORY ${simde_root})
file(CREATE_LINK ${PR_SIMDE_DIR} ${simde_root}/simde SYMBOLIC)
include_directories(SYSTEM ${simde_root})

file(GLOB yuv_sources ${PR_YUV_SOURCE_DIR}/source/*.cc)
add_library(pr_yuv_wasm STATIC ${yuv_sources})
target_include_directories(pr_yuv_wasm PUBLIC ${PR_YUV_SOURCE_DIR}/include)
# Portable C rows only (no JPEG): the x86 and ARM rows are compiled out.
target_compile_definitions(pr_yuv_wasm PRIVATE LIBYUV_DISABLE_X86 LIBYUV_DISABLE_NEON LIBYUV_DISABLE_MSA
                           LIBYUV_DISABLE_MMI)
target_compile_options(pr_yuv_wasm PRIVATE -w)
add_library(pr::yuv ALIAS pr_yuv_wasm)
set(PR_YUV_INCLUDE ${PR_YUV_SOURCE_DIR}/include)

# cJSON as the system package installs it: <cjson/cJSON.h>.
set(cjson_root ${CMAKE_BINARY_DIR}/cjson-include)
file(MAKE_DIRECTORY ${cjson_root})
file(CREATE_LINK ${PR_CJSON_SOURCE_DIR} ${cjson_root}/cjson SYMBOLIC)
add_library(cjson STATIC ${PR_CJSON_SOURCE_DIR}/cJSON.c)
target_include_directories(cjson PUBLIC ${cjson_root})
target_compile_options(cjson PRIVATE -w)
