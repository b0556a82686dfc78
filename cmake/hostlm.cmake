# Shared build settings and the helper that declares a subsystem.


find_package(Threads REQUIRED)
add_library(hostlm_system INTERFACE)
target_link_libraries(hostlm_system INTERFACE Threads::Threads m)

add_library(hostlm_flags INTERFACE)
target_compile_options(hostlm_flags INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -ffp-contract=off>)
# The library's texts (__FILE__ in assertions and error reports) name a
# source file by its path in the tree, a generated one by its path in the
# build tree, never the build machine's folders. A compiler launcher such as
# ccache with a base directory hands the compiler paths relative to the build
# tree's root instead (Ninja compiles there): those are mapped too. The
# build tree's map comes last: it may lie inside the source tree, and the
# last match wins.
set(HOSTLM_PREFIX_MAPS -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
file(RELATIVE_PATH HOSTLM_SOURCE_FROM_BUILD ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
string(REGEX REPLACE "/$" "" HOSTLM_SOURCE_FROM_BUILD "${HOSTLM_SOURCE_FROM_BUILD}")
if(HOSTLM_SOURCE_FROM_BUILD)
  list(APPEND HOSTLM_PREFIX_MAPS -ffile-prefix-map=${HOSTLM_SOURCE_FROM_BUILD}/=)
endif()
list(APPEND HOSTLM_PREFIX_MAPS -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
target_compile_options(hostlm_flags INTERFACE $<$<COMPILE_LANGUAGE:C,CXX>:${HOSTLM_PREFIX_MAPS}>)
if(HOSTLM_NATIVE_AVX2)
  target_compile_options(hostlm_flags INTERFACE $<$<COMPILE_LANGUAGE:C,CXX>:-mavx2 -mfma -mf16c>)
  target_compile_definitions(hostlm_flags INTERFACE HOSTLM_AVX2=1)
endif()
if(HOSTLM_CUDA)
  target_compile_definitions(hostlm_flags INTERFACE GGML_USE_CUBLAS=1)
  include(${CMAKE_CURRENT_LIST_DIR}/hostlm-cuda.cmake)
endif()
if(HOSTLM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(HOSTLM_FUZZ)
  # Everything is instrumented for coverage; only the fuzz drivers link
  # libFuzzer's main. Undefined behaviour stops the run like a crash.
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "HOSTLM_FUZZ needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # LoRA's scratch arena (1 GiB) would dwarf every other allocation.
  add_compile_definitions(HOSTLM_LORA_ARENA_BYTES=16777216)
endif()

# ThreadSanitizer, for the tests labelled "tsan" (target tsan-tests builds
# their executables); it cannot share a build with the other sanitizers.
option(HOSTLM_TSAN "Build with ThreadSanitizer" OFF)
if(HOSTLM_TSAN)
  if(HOSTLM_SANITIZE)
    message(FATAL_ERROR "HOSTLM_TSAN and HOSTLM_SANITIZE need separate builds")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

function(hostlm_object_library name list)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_include_directories(${name} PUBLIC ${HOSTLM_PUBLIC_DIRS})
  target_link_libraries(${name} PRIVATE hostlm_flags hostlm_system)
  if(HOSTLM_CUDA)
    target_link_libraries(${name} PRIVATE hostlm_cuda_flags)
  endif()
  set_property(GLOBAL APPEND PROPERTY ${list} ${name})
  # The folder's exports.txt, if any, lists what the library exports of it.
  set_property(GLOBAL APPEND PROPERTY HOSTLM_SUBSYSTEM_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# hostlm_subsystem(<name> [CUDA_RUNTIME] SOURCES <files...>)
# Declares an object library whose objects join libhostlm and the test archive.
# CUDA_RUNTIME marks the one that reaches the real CUDA runtime and cuBLAS:
# the emulation archive of the CUDA tests takes every other one, with fakes
# in its place.
function(hostlm_subsystem name)
  cmake_parse_arguments(ARG "CUDA_RUNTIME" "" "" ${ARGN})
  hostlm_object_library(${name} HOSTLM_OBJECT_LIBS ${ARG_UNPARSED_ARGUMENTS})
  if(ARG_CUDA_RUNTIME)
    set_property(GLOBAL APPEND PROPERTY HOSTLM_CUDA_RUNTIME_LIBS ${name})
  endif()
endfunction()

# hostlm_stand_in(<name> SOURCES <files...>)
# A plain stand-in for a part not built yet. Its objects join libhostlm and
# the hostlm_stand_ins archive (for tools and benchmarks), never the test
# archive: test executables link scriptable doubles of the same functions.
function(hostlm_stand_in name)
  hostlm_object_library(${name} HOSTLM_STAND_IN_LIBS ${ARGN})
endfunction()

# Folders whose public headers users include plainly (#include "ggml.h").
set(HOSTLM_PUBLIC_DIRS
  ${PROJECT_SOURCE_DIR}/ggml
  ${PROJECT_SOURCE_DIR}/ggml-cuda
  ${PROJECT_SOURCE_DIR}/llama
  ${PROJECT_SOURCE_DIR}/common
  ${PROJECT_SOURCE_DIR}/host
  ${PROJECT_SOURCE_DIR}/otherarch/ggml_v1
  ${PROJECT_SOURCE_DIR}/otherarch/ggml_v2
  ${PROJECT_SOURCE_DIR}/otherarch/ggml_v2-cuda
  ${PROJECT_SOURCE_DIR}/otherarch/ggml_v2-cuda-legacy
  ${PROJECT_SOURCE_DIR}/otherarch/llama_v3
  ${PROJECT_SOURCE_DIR}/otherarch/llama_v2
  ${PROJECT_SOURCE_DIR}/otherarch/rwkv)

# Their public headers, which cmake --install puts in include/hostlm (every
# one is compiled as C by tests/headers/c-headers.c).
set(HOSTLM_PUBLIC_HEADERS
  ${PROJECT_SOURCE_DIR}/ggml/ggml.h
  ${PROJECT_SOURCE_DIR}/ggml/gguf.h
  ${PROJECT_SOURCE_DIR}/ggml/ggml-alloc.h
  ${PROJECT_SOURCE_DIR}/ggml/ggml-backend.h
  ${PROJECT_SOURCE_DIR}/ggml-cuda/ggml-cuda.h
  ${PROJECT_SOURCE_DIR}/llama/llama.h
  ${PROJECT_SOURCE_DIR}/common/common.h
  ${PROJECT_SOURCE_DIR}/host/hostlm.h
  ${PROJECT_SOURCE_DIR}/otherarch/ggml_v1/ggml_v1.h
  ${PROJECT_SOURCE_DIR}/otherarch/ggml_v2/ggml_v2.h
  ${PROJECT_SOURCE_DIR}/otherarch/ggml_v2-cuda/ggml_v2-cuda.h
  ${PROJECT_SOURCE_DIR}/otherarch/ggml_v2-cuda-legacy/ggml_v2-cuda-legacy.h
  ${PROJECT_SOURCE_DIR}/otherarch/llama_v3/llama_v3.h
  ${PROJECT_SOURCE_DIR}/otherarch/llama_v2/llama_v2.h
  ${PROJECT_SOURCE_DIR}/otherarch/rwkv/rwkv.h)
