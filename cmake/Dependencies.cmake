# Third-party libraries: libyuv (no CMake package upstream), cJSON, GoogleTest, Google Benchmark.
find_path(PR_YUV_INCLUDE libyuv.h REQUIRED)
find_library(PR_YUV_LIBRARY yuv REQUIRED)
add_library(pr::yuv UNKNOWN IMPORTED)
set_target_properties(pr::yuv PROPERTIES
  IMPORTED_LOCATION ${PR_YUV_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${PR_YUV_INCLUDE})

find_package(cJSON QUIET)
if(NOT TARGET cjson)
  find_path(PR_CJSON_INCLUDE cjson/cJSON.h REQUIRED)
  find_library(PR_CJSON_LIBRARY cjson REQUIRED)
  add_library(cjson UNKNOWN IMPORTED)
  set_target_properties(cjson PROPERTIES
    IMPORTED_LOCATION ${PR_CJSON_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${PR_CJSON_INCLUDE})
endif()

if(PR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PR_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
