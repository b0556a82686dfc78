// The library-neutral half of the product check: the reference product in
// double, its bound from the sum of |terms|, and the report of one armed
// stretch.
#include "support/product-check.h"

#include "support/support.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace product_check {

namespace {

const size_t MAX_FAILURES = 8;

struct State {
    std::mutex mutex;
    bool       armed = false;
    Report     report;
};

State& state() {
    static State s;
    return s;
}

void add_failure(Report& r, const std::string& what) {
    ++r.n_failures;
    if (r.failures.size() < MAX_FAILURES) r.failures.push_back(what);
}

} // namespace

void Values::set(size_t i, double scale_part, double offset_part) {
    value[i]     = scale_part + offset_part;
    magnitude[i] = std::fabs(scale_part) + std::fabs(offset_part);
}

int64_t Report::total() const {
    int64_t n = 0;
    for (const auto& p : products) n += p.second;
    return n;
}

std::string Report::summary() const {
    std::string s = std::to_string(total()) + " products (";
    for (const auto& p : products) s += p.first + ": " + std::to_string(p.second) + "; ";
    s += std::to_string(single) + " of one activation row, " + std::to_string(batched) + " of several), ";
    char worst_text[32];
    snprintf(worst_text, sizeof worst_text, "%.3g", worst);
    s += "largest error " + std::string(worst_text) + " of its bound, " + std::to_string(n_failures) + " failures";
    for (const std::string& f : failures) s += "\n  " + f;
    return s;
}

Probe::Probe() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.report = Report();
    s.armed  = true;
}

Probe::~Probe() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.armed = false;
}

Report Probe::report() const {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.report;
}

bool armed() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.armed;
}

void fail(const std::string& what) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    add_failure(s.report, what);
}

void check(const Product& p) {
    std::vector<Values> w;
    w.reserve((size_t)p.rows);
    for (int64_t r = 0; r < p.rows; ++r) w.push_back(p.weight_row(r));

    Report found;
    for (int64_t c = 0; c < p.cols; ++c) {
        const Values a = p.activation_row(c);
        for (int64_t r = 0; r < p.rows; ++r) {
            double ref = 0.0, terms = 0.0;
            for (int64_t k = 0; k < p.n; ++k) {
                ref   += w[(size_t)r].value[(size_t)k] * a.value[(size_t)k];
                terms += w[(size_t)r].magnitude[(size_t)k] * a.magnitude[(size_t)k];
            }
            // Each float rounding on a term's way moves it by at most half an
            // epsilon of what it rounds, at most |term| to first order: depth
            // of them stay within depth x FLT_EPSILON / 2 x the sum of
            // |terms|; the whole epsilon covers the higher orders. The codes
            // the kernel holds are the reference's, so nothing else differs.
            const double bound = hostlm_test::sum_tolerance(terms, FLT_EPSILON, p.depth);
            const double got   = p.result(r, c);
            const double err   = std::fabs(got - ref);
            found.worst = std::max(found.worst, std::isfinite(err) ? err / bound : INFINITY);
            if (!(err <= bound)) {
                char text[256];
                snprintf(text, sizeof text, "%s [%lld x %lld, %lld rows]: (%lld, %lld) = %.9g, reference %.9g, bound %.3g",
                         p.format.c_str(), (long long)p.n, (long long)p.rows, (long long)p.cols, (long long)r,
                         (long long)c, got, ref, bound);
                add_failure(found, text);
            }
        }
    }

    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Report& r = s.report;
    r.products[p.format] += 1;
    (p.cols == 1 ? r.single : r.batched) += 1;
    r.worst = std::max(r.worst, found.worst);
    r.n_failures += found.n_failures;
    for (const std::string& f : found.failures) {
        if (r.failures.size() < MAX_FAILURES) r.failures.push_back(f);
    }
}

} // namespace product_check
