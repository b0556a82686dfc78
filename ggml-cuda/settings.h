// What both builds of the CUDA backend keep: the settings the runtimes change
// at load time, and the zero-device road, on which weights placed on the GPU
// keep a host copy of their own and the CPU computes everything. A build
// without CUDA is always on that road.
#pragma once

#include "ggml-cuda.h"

#include <cstddef>

// The unit the backend's assertions and CUDA and cuBLAS failure reports name.
#define GGML_CUDA_SOURCE "ggml-cuda"
#undef GGML_SOURCE
#define GGML_SOURCE GGML_CUDA_SOURCE

#define GGML_CUDA_MAX_DEVICES 16

// Usable devices: -1 until ggml_init_cublas has run, then 0 .. 16.
extern int    g_device_count;
extern int    g_main_device;
extern bool   g_mul_mat_q;
// Per device, the fraction of a split tensor's rows at which its share begins.
extern float  g_tensor_split[GGML_CUDA_MAX_DEVICES];
// Bytes of the device scratch buffer; 0 keeps intermediate tensors off it.
extern size_t g_scratch_size;

// No usable device (or none looked for yet): nothing goes to a GPU.
inline bool ggml_cuda_zero_devices() { return g_device_count <= 0; }

// The zero-device form of an upload: the tensor's extra holds a host copy of
// `data`, its data points there and it becomes a CPU tensor; the caller
// keeps its own buffer.
void ggml_cuda_keep_host_copy(const void* data, struct ggml_tensor* tensor);
// Frees what ggml_cuda_keep_host_copy made; nothing for other tensors.
void ggml_cuda_free_host_copy(struct ggml_tensor* tensor);

// The warning of a main device that is no device number: names the one kept.
void ggml_cuda_refuse_main_device(int main_device);

// Writes a device name with "%s", cut to fit.
void ggml_cuda_write_description(char* description, size_t description_size, const char* name);

// The element types of src0 the GPU's matrix products serve: F32, F16 and
// the weight formats with a converter (not Q8_1, Q8_K or the integer types).
bool ggml_cuda_serves_type(enum ggml_type type);

// Settings as stored, for the tests.
int    ggml_cuda_get_main_device(void);
bool   ggml_cuda_get_mul_mat_q(void);
size_t ggml_cuda_get_scratch_size(void);
