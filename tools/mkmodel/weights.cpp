// Seeded weights: splitmix64 streams keyed by the seed and the tensor name.
#include "weights.h"

#include <cmath>

namespace mkmodel {

uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

float uniform(uint64_t& state) { return (float)(splitmix64(state) >> 40) / 8388608.0f - 1.0f; }

uint64_t tensor_seed(uint32_t seed, const std::string& name) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : name) h = (h ^ c) * 0x100000001B3ull;
    return h ^ ((uint64_t)seed * 0x9E3779B97F4A7C15ull);
}

Role role_of(const std::string& name) {
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".bias") == 0) return Role::Bias;
    if (name.find("norm") != std::string::npos) return Role::Gain;
    return Role::Matrix;
}

namespace {

// The values of one tensor, one after another.
struct Stream {
    uint64_t state;
    Role     role;
    float    scale;

    Stream(uint32_t seed, const std::string& name, Role r, int64_t ne0)
        : state(tensor_seed(seed, name)), role(r), scale(1.0f / std::sqrt((float)ne0)) {}
    float next() {
        const float u = uniform(state);
        return role == Role::Bias ? 0.02f * u : role == Role::Gain ? 1.0f + 0.1f * u : scale * u;
    }
};

} // namespace

void seeded_values(uint32_t seed, const std::string& name, Role role, int64_t ne0, float* out,
                   int64_t n) {
    Stream s(seed, name, role, ne0);
    for (int64_t i = 0; i < n; ++i) out[i] = s.next();
}

void fill_tensor(ggml_tensor* t, uint32_t seed) {
    const int64_t n = ggml_nelements(t);
    if (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16) {
        // straight into the tensor: no copy of a large tensor on the heap
        Stream s(seed, t->name, role_of(t->name), t->ne[0]);
        for (int64_t i = 0; i < n; ++i) {
            if (t->type == GGML_TYPE_F32) {
                ((float*)t->data)[i] = s.next();
            } else {
                ((ggml_fp16_t*)t->data)[i] = ggml_fp32_to_fp16(s.next());
            }
        }
        return;
    }
    // other types only appear in fixtures: any bytes will do
    uint64_t state = tensor_seed(seed, t->name);
    uint8_t* d = (uint8_t*)t->data;
    for (size_t i = 0; i < ggml_nbytes(t); ++i) d[i] = (uint8_t)splitmix64(state);
}

} // namespace mkmodel
