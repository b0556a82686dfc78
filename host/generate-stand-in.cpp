// Stand-in for the generation driver until it is built: a request resets the
// request state the host polls, then ends at once as a failure (status 0,
// empty text, stop reason 0) with the finished flag set.
#include "host-impl.h"

#include <cstdio>

generation_outputs gpttype_generate(const generation_inputs inputs, generation_outputs& output) {
    (void)inputs;
    {
        std::lock_guard<std::mutex> lock(driver::output_mutex);
        driver::concat_output.clear();
        generated_tokens.clear();
    }
    last_stop_reason = STOP_REASON_OUT_OF_TOKENS;
    generation_finished.store(false, std::memory_order_release);

    printf("\nGeneration is not available in this build.\n");
    driver::remaining_tokens = 0;
    last_token_count         = 0;
    last_eval_time           = 0.0f;
    last_process_time        = 0.0f;
    generation_finished.store(true, std::memory_order_release);

    output.status = 0;
    driver::copy_text(output.text, sizeof output.text, std::string());
    return output;
}
