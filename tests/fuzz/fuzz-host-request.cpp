// Requests through the host's generate on the shipped tiny model: every
// field of the request record comes from the input (the token budget is
// kept small for speed), then the polling entry points read what it left.
#include "fuzz-support.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hostlm_fuzz::quiet_logs();
    static const std::string path = hostlm_fuzz::tiny_model_path();
    if (!load_model(hostlm_fuzz::host_load_inputs(path.c_str(), true))) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hostlm_fuzz::host_request_header h;
    memset(&h, 0, sizeof(h));
    memcpy(&h, data, std::min(size, sizeof(h)));

    // The texts after the header, each ended by a zero byte or the input.
    std::vector<std::string> texts;
    for (size_t pos = std::min(size, sizeof(h)); pos < size && texts.size() < 18;) {
        const void*  zero = memchr(data + pos, '\0', size - pos);
        const size_t end  = zero != nullptr ? (size_t)((const uint8_t*)zero - data) : size;
        texts.emplace_back((const char*)data + pos, end - pos);
        pos = end + 1;
    }
    texts.resize(std::max<size_t>(texts.size(), 2));

    generation_inputs in;
    memset(&in, 0, sizeof(in));
    in.seed               = h.seed;
    in.prompt             = texts[0].c_str();
    in.max_context_length = h.max_context_length;
    in.max_new_tokens     = std::max(-4, std::min(h.max_new_tokens, 8));
    in.temperature        = h.temperature;
    in.top_k              = h.top_k;
    in.top_a              = h.top_a;
    in.top_p              = h.top_p;
    in.min_p              = h.min_p;
    in.typical_p          = h.typical_p;
    in.tail_free_z        = h.tail_free_z;
    in.repetition_penalty = h.repetition_penalty;
    in.repetition_range   = h.repetition_range;
    in.mirostat           = h.mirostat;
    in.mirostat_eta       = h.mirostat_eta;
    in.mirostat_tau       = h.mirostat_tau;
    memcpy(in.sampler_order, h.sampler_order, sizeof(in.sampler_order));
    in.sampler_count      = h.sampler_count;
    in.allow_eos_token    = h.allow_eos_token & 1;
    in.stream             = h.stream & 1;
    in.grammar            = texts[1].c_str();
    in.keep_grammar_state = h.keep_grammar_state & 1;
    for (size_t i = 2; i < texts.size(); ++i) in.stop_strings[i - 2] = texts[i].c_str();

    static generation_outputs out;
    generate(in, &out);
    if (strnlen(out.text, sizeof(out.text)) == sizeof(out.text)) abort(); // unterminated

    for (int32_t i = 0; i <= get_stream_count(); ++i) {
        const char* t = new_token(i);
        if (t != nullptr) (void)strlen(t);
    }
    (void)strlen(get_pending_output());
    (void)has_finished();
    (void)get_last_stop_reason();
    (void)get_last_token_count();
    (void)token_count(in.prompt);
    return 0;
}
