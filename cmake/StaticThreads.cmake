# Statically linked programs for threaded runs under qemu-user, which hangs in pthread_create for
# dynamically linked aarch64 programs while static ones create and join threads normally.
#
#   PR_STATIC_THREAD_TESTS  link the threading suite and the soak statically (cross builds; default OFF,
#                           the threading suite is then native-only)
#   PR_CJSON_SOURCE_DIR     cJSON sources (Debian ships no static cJSON; scripts/debian_source.sh
#                           unpacks Debian's source package)
option(PR_STATIC_THREAD_TESTS "Link the threading suite and the soak statically" OFF)
set(PR_CJSON_SOURCE_DIR "" CACHE PATH "cJSON sources for static links")

if(PR_STATIC_THREAD_TESTS)
  if(NOT EXISTS "${PR_CJSON_SOURCE_DIR}/cJSON.c")
    message(FATAL_ERROR "PR_STATIC_THREAD_TESTS needs PR_CJSON_SOURCE_DIR with cJSON.c")
  endif()
  find_library(PR_YUV_STATIC NAMES libyuv.a REQUIRED)
  add_library(pr_cjson_static STATIC ${PR_CJSON_SOURCE_DIR}/cJSON.c)
  add_library(pr_host_static STATIC ${PROJECT_SOURCE_DIR}/host/substitute/substitute_host.cpp
                                    ${PROJECT_SOURCE_DIR}/host/substitute/frame_trace.cpp)
  target_include_directories(pr_host_static PUBLIC ${PROJECT_SOURCE_DIR}/host/include ${PROJECT_SOURCE_DIR})
  target_link_libraries(pr_host_static PRIVATE pr_flags ${CMAKE_DL_LIBS})
endif()

# Links target statically with the filter, the detector, the engine, the substitute host, cJSON and libyuv.
function(pr_link_static target)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:pr_filter> $<TARGET_OBJECTS:pr_detector>
                                   $<TARGET_OBJECTS:pr_engine> $<TARGET_OBJECTS:pr_engine_cpu>
                                   $<TARGET_OBJECTS:pr_platform> $<TARGET_OBJECTS:pr_engine_kernels>)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/host/include
                                               ${PR_YUV_INCLUDE})
  target_link_libraries(${target} PRIVATE pr_flags pr_host_static pr_cjson_static ${PR_YUV_STATIC})
  target_link_options(${target} PRIVATE -static)
endfunction()
