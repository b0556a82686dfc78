// Double of the CUDA stand-in's device count, linked into the tests in place
// of the shipped one (which finds no device): tests set it to run the GPU
// placement over the stand-in's host copies.
#pragma once

namespace cuda_double {

// Devices ggml_cuda_get_device_count reports; 0 unless a test sets it.
extern int device_count;

// Pretends that many devices exist while it lives: the loaders place weights
// on the GPU, the CUDA stand-in keeps a host copy of each, and the weight
// stays on the backend the caller placed it on (ggml_cuda_transform_tensor
// is wrapped), where without devices it becomes a CPU tensor.
class ScopedDevices {
public:
    explicit ScopedDevices(int count) { device_count = count; }
    ~ScopedDevices() { device_count = 0; }
    ScopedDevices(const ScopedDevices&) = delete;
    ScopedDevices& operator=(const ScopedDevices&) = delete;
};

} // namespace cuda_double
