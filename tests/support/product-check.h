// Checks the matrix products of a model evaluation that have block-format
// weights: each one, with the inputs it ran on, against the product of the
// weights' values with the activations quantized and dequantized as its
// kernel's partner format does it, within the rounding of float sums. The
// probes of the tensor libraries (product-probe-*.cpp) feed it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace product_check {

// Row values as a block format represents them: value = scale part + offset
// part, exact in double; magnitude = |scale part| + |offset part|, what the
// kernel's float arithmetic rounds.
struct Values {
    std::vector<double> value;
    std::vector<double> magnitude;

    explicit Values(size_t n = 0) : value(n, 0.0), magnitude(n, 0.0) {}
    void set(size_t i, double scale_part, double offset_part = 0.0);
};

// A product node as its kernel sees it: dst(row, col) = weight row . activation row.
struct Product {
    std::string format; // the weight format and its partner, e.g. "q4_1 x q8_1"
    int64_t n    = 0;   // elements of a row
    int64_t rows = 0;   // weight rows
    int64_t cols = 0;   // activation rows
    // Roundings of float arithmetic one term passes through on its way into
    // the result (block products, lane accumulation, the final sums).
    int depth = 0;
    std::function<Values(int64_t row)> weight_row;
    // The activation row as the kernel's partner format holds it.
    std::function<Values(int64_t col)> activation_row;
    std::function<double(int64_t row, int64_t col)> result;
};

// What the probes saw while a Probe lived.
struct Report {
    std::map<std::string, int64_t> products; // checked, by format
    int64_t single  = 0;                     // products of one activation row
    int64_t batched = 0;                     // of several
    double  worst   = 0.0;                   // largest |result - reference| / bound
    std::vector<std::string> failures;       // the first few, with where
    int64_t n_failures = 0;

    int64_t total() const;
    std::string summary() const;
};

// Arms the probes linked into the test while it lives (one at a time).
// Evaluations run with one thread: a probe checks a node once its only
// task is done.
class Probe {
public:
    Probe();
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    Report report() const;
};

// For the probes: whether a Probe lives, and the check of one product.
bool armed();
void check(const Product& product);
void fail(const std::string& what);

} // namespace product_check
