// Batches, the model description and sizes, the tensor map, the timing record with its
// report and YAML block, and the system-information text.
#include "context-fixture.h"
#include "context.h"

#include <cmath>

using hostlm_test::TempDir;
using llama_test::LogCapture;
using mkmodel::ModelSpec;

namespace {

// The batch borrows the caller's array, as the pointer comparison shows, so the array must outlive
// it and the batch must not go to llama_batch_free. With the other arrays null, the all_ fields
// stand for them: token i has position 40 + i * 1, giving 40, 41 and 42, all in sequence 2.
TEST(Batch, GetOne) {
    llama_token tokens[3] = {5, 6, 7};
    const llama_batch b = llama_batch_get_one(tokens, 3, 40, 2);
    EXPECT_EQ(b.n_tokens, 3);
    EXPECT_EQ(b.token, tokens);
    EXPECT_EQ(b.embd, nullptr);
    EXPECT_EQ(b.pos, nullptr);
    EXPECT_EQ(b.n_seq_id, nullptr);
    EXPECT_EQ(b.seq_id, nullptr);
    EXPECT_EQ(b.logits, nullptr);
    EXPECT_EQ(b.all_pos_0, 40);
    EXPECT_EQ(b.all_pos_1, 1);
    EXPECT_EQ(b.all_seq_id, 2);
}

// Owned batches: every array is as long as asked (the sanitizer build sees
// each element written) and freeing releases every sequence-id array.
TEST(Batch, InitAndFree) {
    // The rows cover a token batch, an embedding batch with 3 sequences per entry, a single token
    // with 4 sequences, and an empty batch. The empty one must still have its arrays, with the end
    // mark at index 0.
    struct Row {
        int32_t n_tokens, embd, n_seq_max;
    } rows[] = {{512, 0, 1}, {7, 16, 3}, {1, 0, 4}, {0, 0, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.n_tokens << " " << r.embd << " " << r.n_seq_max);
        llama_batch b = llama_batch_init(r.n_tokens, r.embd, r.n_seq_max);
        EXPECT_EQ(b.n_tokens, 0);
        // The embd argument chooses the input: 0 allocates token ids, any other size allocates
        // vectors of that length, and exactly one of the two pointers is set.
        EXPECT_EQ(b.token != nullptr, r.embd == 0);
        EXPECT_EQ(b.embd != nullptr, r.embd != 0);
        ASSERT_NE(b.pos, nullptr);
        ASSERT_NE(b.n_seq_id, nullptr);
        ASSERT_NE(b.seq_id, nullptr);
        ASSERT_NE(b.logits, nullptr);
        EXPECT_EQ(b.all_pos_0, 0);
        EXPECT_EQ(b.all_pos_1, 0);
        EXPECT_EQ(b.all_seq_id, 0);
        for (int32_t i = 0; i < r.n_tokens; ++i) {
            if (b.token) b.token[i] = i;
            // The null test in the loop condition skips this for token batches. For 7 entries of
            // 16 floats the last index written is 6 * 16 + 15 = 111, the end of the array.
            for (int32_t j = 0; b.embd && j < r.embd; ++j) b.embd[i * r.embd + j] = 1.0f;
            b.pos[i]      = i;
            b.n_seq_id[i] = r.n_seq_max;
            ASSERT_NE(b.seq_id[i], nullptr);
            for (int32_t s = 0; s < r.n_seq_max; ++s) b.seq_id[i][s] = s;
            b.logits[i] = 1;
        }
        // The pointer array has one slot more than n_tokens, so this read is within bounds.
        EXPECT_EQ(b.seq_id[r.n_tokens], nullptr); // the end mark freeing walks to
        b.n_tokens = r.n_tokens;
        llama_batch_free(b);
    }
    // All pointers are null here, seq_id among them, so freeing has to test it before walking the
    // list.
    llama_batch_free(llama_batch{}); // nothing to free
}

// The description is snprintf's: cut to the buffer, the whole length returned.
TEST(ModelInfo, DescriptionAndSizes) {
    TempDir dir;
    ModelSpec spec;
    spec.n_layer   = 32; // a 7B model by its block count
    // Differs on purpose from the F32 weights, so the description must come from the stored type
    // while the size below must come from the tensors.
    spec.file_type = 2;  // stored as Q4_0, whatever the tensors hold
    model_test::LoadResult r = model_test::load(llama_test::write_model(dir, spec),
                                                model_test::params_with(true));
    ASSERT_NE(r.model, nullptr) << r.log;
    const llama_model* m = r.model.get();

    char buf[64];
    EXPECT_EQ(llama_model_desc(m, buf, sizeof(buf)), 20);
    EXPECT_STREQ(buf, "llama 7B mostly Q4_0");
    memset(buf, 'x', sizeof(buf));
    // A limit of 8 leaves room for 7 characters and the terminator. The result is still 20, so a
    // caller can see that the text was cut by comparing it with the limit.
    EXPECT_EQ(llama_model_desc(m, buf, 8), 20);
    EXPECT_STREQ(buf, "llama 7");
    EXPECT_EQ(buf[8], 'x'); // nothing written past the limit
    // A null buffer is allowed with a size of 0, which gives a way to ask for the length before
    // allocating.
    EXPECT_EQ(llama_model_desc(m, nullptr, 0), 20);

    // Added up from the specification that wrote the file, not from the loaded model, so the two
    // sides are independent. The 4 is the size of a float; padding between tensors is not counted.
    uint64_t bytes = 0, elements = 0;
    for (const mkmodel::TensorSpec& t : mkmodel::model_tensors(spec)) {
        uint64_t n = 1;
        for (int64_t d : t.shape) n *= (uint64_t)d;
        elements += n;
        bytes += 4 * n; // all F32
    }
    EXPECT_EQ(llama_model_size(m), bytes);
    EXPECT_EQ(llama_model_n_params(m), elements);
    EXPECT_EQ(llama_rope_freq_scale_train(m), 1.0f);

    // a guessed file type says so
    llama_model record;
    // Filled by hand with no file behind it. No size class is set, which prints as "?B". The
    // guessed mark is a flag bit combined with the type, so it has to be taken off before the type
    // is looked up by name.
    record.arch  = LLM_ARCH_FALCON;
    record.ftype = (llama_ftype)(LLAMA_FTYPE_MOSTLY_F16 | LLAMA_FTYPE_GUESSED);
    EXPECT_EQ(llama_model_desc(&record, buf, sizeof(buf)), 30);
    EXPECT_STREQ(buf, "falcon ?B mostly F16 (guessed)");
}

// The tensor map is the model's own list, in file order: the token
// embedding, written last here, comes last, not where the loader makes it.
TEST(ModelInfo, TensorMapInFileOrder) {
    TempDir  dir;
    ModelSpec spec;
    // The weight is left out of its usual place and added again from the default specification, so
    // the file has the same tensors in another order.
    spec.omit_tensors = {"token_embd.weight"};
    for (const mkmodel::TensorSpec& t : mkmodel::model_tensors(ModelSpec{})) {
        if (t.name == "token_embd.weight") spec.add_tensors.push_back(t);
    }
    // Without exactly one match the file would lack the embedding or hold it twice, and the order
    // check would mean nothing.
    ASSERT_EQ(spec.add_tensors.size(), 1u);
    model_test::LoadResult r = model_test::load(llama_test::write_model(dir, spec),
                                                model_test::params_with(true));
    ASSERT_NE(r.model, nullptr) << r.log;
    // The map is asked for through a context, though it belongs to the model. The context is
    // declared after the model's owner and so is destroyed before it.
    context_test::ContextPtr ctx = context_test::new_context(r.model.get(), context_test::small_params());
    ASSERT_NE(ctx, nullptr);

    const std::vector<std::pair<std::string, ggml_tensor*>>& map =
        llama_internal_get_tensor_map(ctx.get());
    EXPECT_EQ(&map, &r.model->named_tensors) << "a reference, not a copy";
    std::vector<std::string> names;
    for (const auto& it : map) {
        names.push_back(it.first);
        // The lookup by name must give the very same tensor as the list, so both views agree on
        // the pointer and not just on the name.
        EXPECT_EQ(it.second, llama_get_model_tensor(r.model.get(), it.first.c_str())) << it.first;
        EXPECT_STREQ(ggml_get_name(it.second), it.first.c_str());
    }
    // Taken from the altered specification, so it has the order in which the file was written.
    std::vector<std::string> written;
    for (const mkmodel::TensorSpec& t : mkmodel::model_tensors(spec)) written.push_back(t.name);
    EXPECT_EQ(names, written);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "token_embd.weight");
}

TEST(Timings, FreshCountersPrint) {
    // Counters are in microseconds and the record in milliseconds: 1000 becomes 1.0 and 2500
    // becomes 2.5.
    llama_timing_counters c;
    c.t_start_us = 1000;
    c.t_load_us  = 2500;
    const llama_timings t = llama_timings_of(c);
    EXPECT_EQ(t.t_start_ms, 1.0);
    EXPECT_EQ(t.t_load_ms, 2.5);
    EXPECT_EQ(t.t_sample_ms, 0.0);
    EXPECT_EQ(t.n_sample, 1); // counts raised to 1
    EXPECT_EQ(t.n_p_eval, 1);
    EXPECT_EQ(t.n_eval, 1);
    // The end time is read from the clock during the call, so it can be checked for its range and
    // form but not for a value.
    EXPECT_GE(t.t_end_ms, 0.0);
    EXPECT_EQ(t.t_end_ms, std::floor(t.t_end_ms)); // whole milliseconds

    // A copy with a fixed end time makes the printed text exact: 11.0 - 1.0 gives the total of
    // 10.00 ms. With counts of 1 the time per token is 0 / 1 = 0.00, not nan, while the rate
    // divides by a time of zero and prints as inf.
    llama_timings fixed = t;
    fixed.t_end_ms = 11.0;
    LogCapture log;
    llama_timings_print(fixed);
    EXPECT_EQ(log.all(),
              "\n"
              "llama_print_timings:        load time =       2.50 ms\n"
              "llama_print_timings:      sample time =       0.00 ms /     1 runs   (    0.00 ms per token,      inf tokens per second)\n"
              "llama_print_timings: prompt eval time =       0.00 ms /     1 tokens (    0.00 ms per token,      inf tokens per second)\n"
              "llama_print_timings:        eval time =       0.00 ms /     1 runs   (    0.00 ms per token,      inf tokens per second)\n"
              "llama_print_timings:       total time =      10.00 ms\n");
    for (const auto& m : log.messages) EXPECT_EQ(m.first, LLAMA_LOG_LEVEL_INFO);
}

// The figures give distinct lines to check by hand: 2 ms over 4 samples is 0.50 ms each and 2000
// per second, 30 ms over 60 prompt tokens gives the same rates, and 50 ms over 10 is 5.00 ms and
// 200 per second.
TEST(Timings, CountsAndReset) {
    llama_timing_counters c;
    c.t_load_us   = 7000;
    c.t_sample_us = 2000;
    c.n_sample    = 4;
    c.t_eval_us   = 50000;
    c.n_eval      = 10;
    c.t_p_eval_us = 30000;
    c.n_p_eval    = 60;
    llama_timings t = llama_timings_of(c);
    t.t_start_ms = 0.0;
    t.t_end_ms   = 100.0;
    LogCapture log;
    llama_timings_print(t);
    EXPECT_NE(log.all().find("sample time =       2.00 ms /     4 runs   (    0.50 ms per token,  2000.00 tokens per second)\n"),
              std::string::npos) << log.all();
    EXPECT_NE(log.all().find("prompt eval time =      30.00 ms /    60 tokens (    0.50 ms per token,  2000.00 tokens per second)\n"),
              std::string::npos);
    EXPECT_NE(log.all().find("eval time =      50.00 ms /    10 runs   (    5.00 ms per token,   200.00 tokens per second)\n"),
              std::string::npos);

    // A reset starts a new measuring period, so the start time is set from the clock. The work
    // counters go to 0, not 1; raising them to 1 is left to llama_timings_of.
    llama_timings_reset(c);
    EXPECT_GT(c.t_start_us, 0);
    EXPECT_EQ(c.t_load_us, 7000); // kept
    EXPECT_EQ(c.t_sample_us + c.t_p_eval_us + c.t_eval_us, 0);
    EXPECT_EQ(c.n_sample + c.n_p_eval + c.n_eval, 0);
}

std::string yaml_of(const llama_timing_counters& c) {
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    llama_timings_dump_yaml(f, c);
    // The stream must be closed before text and len are read, as open_memstream brings them up to
    // date on a flush or close. The buffer then belongs to the caller, who copies it and frees it.
    fclose(f);
    std::string s(text, len);
    free(text);
    return s;
}

// Times per token are in milliseconds and rates per second, both worked out from microseconds:
// 40000 / 8 = 5000 us is 5.00 ms, and 8 tokens in 0.04 s is 200.00. The keys come in alphabetical
// order, so a new one has a set place.
TEST(Timings, Yaml) {
    llama_timing_counters c;
    c.t_eval_us   = 40000;
    c.n_eval      = 8;
    c.t_p_eval_us = 1000;
    c.n_p_eval    = 2;
    c.t_sample_us = 500;
    c.n_sample    = 5;
    c.t_load_us   = 123456;
    EXPECT_EQ(yaml_of(c),
              "\n###########\n# Timings #\n###########\n\n"
              "mst_eval: 5.00  # ms / token during generation\n"
              "mst_p_eval: 0.50  # ms / token during prompt processing\n"
              "mst_sample: 0.10  # ms / token during sampling\n"
              "n_eval: 8  # number of tokens generated (excluding the first one)\n"
              "n_p_eval: 2  # number of tokens processed in batches at the beginning\n"
              "n_sample: 5  # number of sampled tokens\n"
              "t_eval_us: 40000  # total microseconds spent generating tokens\n"
              "t_load_us: 123456  # total microseconds spent loading the model\n"
              "t_p_eval_us: 1000  # total microseconds spent prompt processing\n"
              "t_sample_us: 500  # total microseconds spent sampling\n"
              "ts_eval: 200.00  # tokens / second during generation\n"
              "ts_p_eval: 2000.00  # tokens / second during prompt processing\n"
              "ts_sample: 10000.00  # tokens / second during sampling\n");

    // fresh counters are not raised to 1 here: 0 / 0 prints as nan
    const std::string fresh = yaml_of(llama_timing_counters{});
    EXPECT_NE(fresh.find("n_eval: 0  #"), std::string::npos);
    // The search starts at "nan" itself, so it also matches where the C library prints the value
    // with a minus sign.
    EXPECT_NE(fresh.find("nan  # ms / token during generation\n"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("nan  # tokens / second during generation\n"), std::string::npos);
}

TEST(SystemInfo, Text) {
    // The order of this table is the order of the text, so a feature added to one must go at the
    // same place in the other.
    const struct {
        const char* name;
        int         value;
    } features[] = {
        {"AVX", ggml_cpu_has_avx()},     {"AVX2", ggml_cpu_has_avx2()},
        {"AVX512", ggml_cpu_has_avx512()}, {"AVX512_VBMI", ggml_cpu_has_avx512_vbmi()},
        {"AVX512_VNNI", ggml_cpu_has_avx512_vnni()}, {"FMA", ggml_cpu_has_fma()},
        {"NEON", ggml_cpu_has_neon()},   {"ARM_FMA", ggml_cpu_has_arm_fma()},
        {"F16C", ggml_cpu_has_f16c()},   {"FP16_VA", ggml_cpu_has_fp16_va()},
        {"WASM_SIMD", ggml_cpu_has_wasm_simd()}, {"BLAS", ggml_cpu_has_blas()},
        {"SSE3", ggml_cpu_has_sse3()},   {"SSSE3", ggml_cpu_has_ssse3()},
        {"VSX", ggml_cpu_has_vsx()},
    };
    std::string want;
    for (const auto& f : features) want += std::string(f.name) + " = " + std::to_string(f.value) + " | ";
    const char* text = llama_print_system_info();
    EXPECT_EQ(text, want);
    // Two char pointers are compared by address here, unlike the line above, where the std::string
    // makes it a comparison of text. A caller that keeps the pointer sees the buffer of the latest
    // call.
    EXPECT_EQ(llama_print_system_info(), text); // one buffer, rebuilt
    // Fails if the second call adds to the old text instead of starting again.
    EXPECT_EQ(std::string(text), want);
    // the GPU matrix path counts as BLAS; the features are x86 ones
#if defined(GGML_USE_CUBLAS)
    EXPECT_NE(want.find("| BLAS = 1 | SSE3 = "), std::string::npos);
#else
    // The neighbouring name is part of the search, so the match is tied to the whole BLAS entry
    // and its place before SSE3.
    EXPECT_NE(want.find("| BLAS = 0 | SSE3 = "), std::string::npos);
#endif
    EXPECT_NE(want.find("| NEON = 0 | ARM_FMA = 0 | "), std::string::npos);
    // The last 10 characters are the whole final entry, with the separator that follows it as it
    // follows the others.
    EXPECT_EQ(want.substr(want.size() - 10), "VSX = 0 | ");
}

} // namespace
