# WebAssembly build with Debian's emscripten: the extension, linked statically with the substitute host
# and a page-facing shim (host/wasm), for the web page under web/. NEON code runs through SIMDe's
# SIMD128 forms; libyuv and cJSON are compiled from their Debian source packages:
#   cmake -S . -B build/wasm -DCMAKE_TOOLCHAIN_FILE=cmake/wasm-emscripten.cmake \
#     -DPR_YUV_SOURCE_DIR=build/third_party/libyuv -DPR_CJSON_SOURCE_DIR=build/third_party/cjson
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
set(CMAKE_C_FLAGS_INIT "-msimd128")
# ptrdiff_t and size_t are 32-bit here: brace initialisers of them from int64_t picture offsets (which
# fit: the substitute host makes frames of at most 16384 pixels a side) narrow, an error the 64-bit
# targets never see.
set(CMAKE_CXX_FLAGS_INIT "-msimd128 -Wno-c++11-narrowing")
# emcc's JavaScript passes run on the machine's node, which finds Debian's node modules (acorn) only here.
set(CMAKE_C_LINKER_LAUNCHER env NODE_PATH=/usr/share/nodejs)
set(CMAKE_CXX_LINKER_LAUNCHER env NODE_PATH=/usr/share/nodejs)
set(PR_BUILD_TESTS OFF CACHE BOOL "Build tests")
set(PR_BUILD_BENCH OFF CACHE BOOL "Build benchmarks")
