// The host's entry points: plain C functions over the driver. Each one keeps
// exceptions inside (a failure becomes its failure answer), and treats null
// text pointers as empty texts. Also the driver's wall-clock timer.
#include "host-impl.h"

#include <chrono>
#include <cstdio>
#include <exception>

namespace driver {

static std::chrono::steady_clock::time_point timer_base = std::chrono::steady_clock::now();

void timer_start() { timer_base = std::chrono::steady_clock::now(); }

double timer_check() {
    const auto elapsed = std::chrono::steady_clock::now() - timer_base;
    return (double)std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() * 0.001;
}

void stop_request() {
    // One exchange: an abort from another thread and the request's own stop
    // cannot both count the same budget.
    const int32_t left = remaining_tokens.exchange(0);
    if (left > 0) stopper_unused_tokens = left;
}

} // namespace driver

bool gpttype_generate_abort() {
    driver::stop_request();
    return true;
}

const std::string& gpttype_get_pending_output() {
    std::lock_guard<std::mutex> lock(driver::output_mutex);
    driver::concat_output_reader = driver::concat_output;
    return driver::concat_output_reader;
}

extern "C" {

HOSTLM_API generation_outputs generate(const generation_inputs inputs, generation_outputs* output) {
    generation_outputs local;
    generation_outputs& out = output ? *output : local;
    try {
        std::lock_guard<std::mutex> request(driver::request_mutex);
        return gpttype_generate(inputs, out);
    } catch (const std::exception& e) {
        printf("\nGeneration failed: %s\n", e.what());
    } catch (...) {
        printf("\nGeneration failed.\n");
    }
    out.status  = 0;
    out.text[0] = '\0';
    generation_finished.store(true, std::memory_order_release);
    return out;
}

HOSTLM_API const char* new_token(int32_t index) {
    try {
        std::lock_guard<std::mutex> lock(driver::output_mutex);
        if (index < 0 || (size_t)index >= generated_tokens.size()) return nullptr;
        return generated_tokens[(size_t)index].c_str();
    } catch (...) { // the lock could not be taken
        return nullptr;
    }
}

HOSTLM_API int32_t get_stream_count(void) {
    try {
        std::lock_guard<std::mutex> lock(driver::output_mutex);
        return (int32_t)generated_tokens.size();
    } catch (...) {
        return 0;
    }
}

HOSTLM_API bool has_finished(void) { return generation_finished.load(std::memory_order_acquire); }

HOSTLM_API float get_last_eval_time(void) { return last_eval_time; }
HOSTLM_API float get_last_process_time(void) { return last_process_time; }
HOSTLM_API int32_t get_last_token_count(void) { return last_token_count; }
HOSTLM_API int32_t get_last_stop_reason(void) { return last_stop_reason.load(); }

HOSTLM_API const char* get_pending_output(void) {
    try {
        return gpttype_get_pending_output().c_str();
    } catch (...) {
        return "";
    }
}

HOSTLM_API bool abort_generate(void) { return gpttype_generate_abort(); }

HOSTLM_API int32_t token_count(const char* input) {
    try {
        std::lock_guard<std::mutex> request(driver::request_mutex);
        return gpttype_token_count(driver::text_of(input));
    } catch (...) {
        return 0;
    }
}

} // extern "C"
