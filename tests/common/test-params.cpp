// The settings record: its defaults, copies, and the runtime's model and
// context records made from it.
#include "common-fixture.h"

#include <cmath>

namespace {

// Floats are compared exactly, so each expected value carries the f suffix: 0.1f equals a float
// field set from 0.1f, while plain 0.1 is a double with a slightly different value and would fail.
// A changed default has to be changed here too, and in UsageShowsDefaults if the usage text prints
// it.
TEST(GptParams, Defaults) {
    // For a struct without a constructor of its own, a const object with no initializer compiles
    // only while every plain number and flag has a default in the struct.
    const gpt_params p;
    // All 32 bits set, the value -1 takes in an unsigned 32-bit field; ContextParams checks that
    // the runtime's default seed matches it.
    EXPECT_EQ(p.seed, 0xFFFFFFFFu);
    // The core count depends on the machine, so the expected value comes from the same helper and
    // not from a fixed number.
    EXPECT_EQ(p.n_threads, get_num_physical_cores());
    // The -1 stays in the record and is resolved only on conversion: with n_threads at 3,
    // ContextParams gets 3 batch threads.
    EXPECT_EQ(p.n_threads_batch, -1);
    EXPECT_EQ(p.n_predict, -1);
    EXPECT_EQ(p.n_ctx, 512);
    EXPECT_EQ(p.n_batch, 512);
    EXPECT_EQ(p.n_keep, 0);
    EXPECT_EQ(p.n_draft, 16);
    EXPECT_EQ(p.n_chunks, -1);
    EXPECT_EQ(p.n_parallel, 1);
    EXPECT_EQ(p.n_sequences, 1);
    EXPECT_EQ(p.p_accept, 0.5f);
    EXPECT_EQ(p.p_split, 0.1f);
    EXPECT_EQ(p.n_gpu_layers, -1);
    EXPECT_EQ(p.n_gpu_layers_draft, -1);
    EXPECT_EQ(p.main_gpu, 0);
    // one zero share per device the runtime reads
    EXPECT_EQ(p.tensor_split, std::vector<float>(llama_max_devices(), 0.0f));
    EXPECT_EQ(p.rope_freq_base, 0.0f);
    EXPECT_EQ(p.rope_freq_scale, 0.0f);
    EXPECT_EQ(p.yarn_ext_factor, -1.0f);
    EXPECT_EQ(p.yarn_attn_factor, 1.0f);
    EXPECT_EQ(p.yarn_beta_fast, 32.0f);
    EXPECT_EQ(p.yarn_beta_slow, 1.0f);
    EXPECT_EQ(p.yarn_orig_ctx, 0);
    EXPECT_EQ(p.rope_scaling_type, -1);
    EXPECT_EQ(p.n_prev, 64);
    EXPECT_EQ(p.n_probs, 0);
    EXPECT_EQ(p.top_k, 40);
    EXPECT_EQ(p.top_p, 0.95f);
    EXPECT_EQ(p.min_p, 0.05f);
    EXPECT_EQ(p.tfs_z, 1.0f);
    EXPECT_EQ(p.typical_p, 1.0f);
    EXPECT_EQ(p.temp, 0.8f);
    EXPECT_EQ(p.repeat_last_n, 64);
    EXPECT_EQ(p.repeat_penalty, 1.1f);
    EXPECT_EQ(p.frequency_penalty, 0.0f);
    EXPECT_EQ(p.presence_penalty, 0.0f);
    EXPECT_EQ(p.mirostat, 0);
    EXPECT_EQ(p.mirostat_tau, 5.0f);
    EXPECT_EQ(p.mirostat_eta, 0.1f);
    EXPECT_TRUE(p.penalize_nl);
    EXPECT_EQ(p.grammar, "");
    EXPECT_EQ(p.cfg_negative_prompt, "");
    EXPECT_EQ(p.cfg_scale, 1.0f);
    EXPECT_TRUE(p.logit_bias.empty());
    EXPECT_EQ(p.model, "models/7B/ggml-model-f16.gguf");
    EXPECT_EQ(p.model_draft, "");
    EXPECT_EQ(p.model_alias, "unknown");
    EXPECT_EQ(p.prompt, "");
    EXPECT_EQ(p.prompt_file, "");
    EXPECT_EQ(p.prompt_cache_path, "");
    EXPECT_EQ(p.input_prefix, "");
    EXPECT_EQ(p.input_suffix, "");
    EXPECT_TRUE(p.reverse_prompts.empty());
    EXPECT_EQ(p.logdir, "");
    EXPECT_TRUE(p.lora_adapters.empty());
    EXPECT_EQ(p.lora_base, "");
    EXPECT_EQ(p.ppl_stride, 0);
    EXPECT_EQ(p.ppl_output_type, 0);
    EXPECT_FALSE(p.hellaswag);
    EXPECT_EQ(p.hellaswag_tasks, 400u);
    EXPECT_TRUE(p.mul_mat_q);
    EXPECT_TRUE(p.memory_f16);
    EXPECT_TRUE(p.use_mmap);
    // The flags that start off. A failure prints only the name flag, not the field it came from.
    for (bool flag : {p.random_prompt, p.color, p.interactive, p.prompt_cache_all, p.prompt_cache_ro,
                      p.embedding, p.escape, p.interactive_first, p.multiline_input, p.simple_io,
                      p.cont_batching, p.input_prefix_bos, p.ignore_eos, p.instruct, p.logits_all,
                      p.use_mlock, p.numa, p.verbose_prompt, p.infill}) {
        EXPECT_FALSE(flag);
    }
    EXPECT_EQ(p.mmproj, "");
    EXPECT_EQ(p.image, "");
}

// The usage text shows the defaults with its own formats: 0.95 as 0.9 and
// 0.05 as 0.1 under "%.1f".
TEST(GptParams, UsageShowsDefaults) {
    const std::string usage = common_test::usage_text();
    const std::string threads = "(default: " + std::to_string(get_num_physical_cores()) + ")";
    // The pieces are matched as substrings, and those ending in a comma leave the rest of the line
    // free to change. The rounding follows the stored floats: 0.95f is about 0.94999999 and prints
    // as 0.9, while 0.05f is about 0.05000000075 and prints as 0.1.
    for (const std::string& piece :
         {std::string("number of threads to use during generation ") + threads,
          std::string("number of tokens to predict (default: -1,"), std::string("(default: 512, 0 = loaded"),
          std::string("batch size for prompt processing (default: 512)"), std::string("top-k sampling (default: 40,"),
          std::string("top-p sampling (default: 0.9,"), std::string("min-p sampling (default: 0.1,"),
          std::string("temperature (default: 0.8)"), std::string("HellaSwag score (default: 400)"),
          std::string("model path (default: models/7B/ggml-model-f16.gguf)")}) {
        EXPECT_NE(usage.find(piece), std::string::npos) << piece;
    }
}

// Copies own their strings, lists and map; two fresh records are equal.
TEST(GptParams, CopiesAreIndependent) {
    gpt_params a;
    a.prompt = "hello";
    a.reverse_prompts = {"User:"};
    a.lora_adapters = {{"a.bin", 0.5f}};
    a.logit_bias[7] = -1.0f;
    a.tensor_split[0] = 0.25f;

    // The copy is taken before the edits below, which append, clear and overwrite in place;
    // storage shared between the two records would show up in b.
    gpt_params b = a;
    a.prompt += " world";
    a.reverse_prompts.push_back("x");
    a.lora_adapters.clear();
    a.logit_bias.clear();
    a.tensor_split[0] = 1.0f;

    EXPECT_EQ(b.prompt, "hello");
    EXPECT_EQ(b.reverse_prompts, std::vector<std::string>{"User:"});
    // Stops the test before indexing, since reading element 0 of an empty list is undefined.
    ASSERT_EQ(b.lora_adapters.size(), 1u);
    EXPECT_EQ(b.lora_adapters[0].second, 0.5f);
    // at() throws if the entry was lost in the copy, where operator[] would quietly insert a zero
    // bias.
    EXPECT_EQ(b.logit_bias.at(7), -1.0f);
    EXPECT_EQ(b.tensor_split[0], 0.25f);

    // Assignment replaces the map and does not merge it, so b's bias for token 7 goes because a's
    // map is empty by now.
    b = a; // assignment copies back
    EXPECT_EQ(b.prompt, "hello world");
    EXPECT_TRUE(b.logit_bias.empty());

    const gpt_params c, d;
    EXPECT_EQ(c.n_threads, d.n_threads);
    EXPECT_EQ(c.model, d.model);
}

TEST(GptParams, ModelParams) {
    gpt_params p;
    const llama_model_params defaults = llama_model_default_params();

    // -1 keeps the runtime's default layer count
    llama_model_params m = llama_model_params_from_gpt_params(p);
    // The first check follows the runtime's default whatever it is; the second pins it to 0, so it
    // needs a runtime built with that default.
    EXPECT_EQ(m.n_gpu_layers, defaults.n_gpu_layers);
    EXPECT_EQ(m.n_gpu_layers, 0);
    // The runtime's record borrows the array: the pointer holds only while p lives and its
    // tensor_split is not reallocated.
    EXPECT_EQ(m.tensor_split, p.tensor_split.data());
    EXPECT_TRUE(m.use_mmap);
    EXPECT_FALSE(m.use_mlock);
    EXPECT_EQ(m.vocab_only, defaults.vocab_only);
    EXPECT_EQ(m.progress_callback, defaults.progress_callback);

    // An explicit 0 gives the same result as the kept default, so it is 35 below that shows a
    // count being passed on.
    p.n_gpu_layers = 0;
    EXPECT_EQ(llama_model_params_from_gpt_params(p).n_gpu_layers, 0);
    p.n_gpu_layers = 35;
    p.main_gpu = 2;
    p.use_mmap = false;
    p.use_mlock = true;
    // Converted again because the numbers and flags in m are copies; edits to p do not reach an
    // earlier result.
    m = llama_model_params_from_gpt_params(p);
    EXPECT_EQ(m.n_gpu_layers, 35);
    EXPECT_EQ(m.main_gpu, 2);
    EXPECT_FALSE(m.use_mmap);
    EXPECT_TRUE(m.use_mlock);
}

// Apart from n_threads, whose default depends on the machine, the values set here differ from the
// record's defaults, so a field the conversion drops shows up as a mismatch.
TEST(GptParams, ContextParams) {
    gpt_params p;
    p.seed = 42;
    p.n_ctx = 128;
    p.n_batch = 32;
    p.n_threads = 3;
    p.rope_scaling_type = LLAMA_ROPE_SCALING_YARN;
    p.rope_freq_base = 5000.0f;
    p.rope_freq_scale = 0.5f;
    p.yarn_ext_factor = 0.25f;
    p.yarn_attn_factor = 2.0f;
    p.yarn_beta_fast = 16.0f;
    p.yarn_beta_slow = 2.0f;
    p.yarn_orig_ctx = 64;
    p.mul_mat_q = false;
    p.memory_f16 = false;
    p.logits_all = true;
    p.embedding = true;

    llama_context_params c = llama_context_params_from_gpt_params(p);
    EXPECT_EQ(c.seed, 42u);
    // The signed settings arrive in unsigned fields, hence the u suffixes; a setting of -1
    // converted this way reads as 4294967295.
    EXPECT_EQ(c.n_ctx, 128u);
    EXPECT_EQ(c.n_batch, 32u);
    EXPECT_EQ(c.n_threads, 3u);
    EXPECT_EQ(c.n_threads_batch, 3u); // -1: as n_threads
    EXPECT_EQ(c.rope_scaling_type, LLAMA_ROPE_SCALING_YARN);
    EXPECT_EQ(c.rope_freq_base, 5000.0f);
    EXPECT_EQ(c.rope_freq_scale, 0.5f);
    EXPECT_EQ(c.yarn_ext_factor, 0.25f);
    EXPECT_EQ(c.yarn_attn_factor, 2.0f);
    EXPECT_EQ(c.yarn_beta_fast, 16.0f);
    EXPECT_EQ(c.yarn_beta_slow, 2.0f);
    EXPECT_EQ(c.yarn_orig_ctx, 64u);
    EXPECT_FALSE(c.mul_mat_q);
    // The setting memory_f16 arrives under another name, f16_kv.
    EXPECT_FALSE(c.f16_kv);
    EXPECT_TRUE(c.logits_all);
    EXPECT_TRUE(c.embedding);

    // A batch thread count of its own wins over n_threads, which is still 3 here.
    p.n_threads_batch = 7;
    EXPECT_EQ(llama_context_params_from_gpt_params(p).n_threads_batch, 7u);

    // the record's defaults are the runtime's defaults, threads aside
    const gpt_params fresh;
    // Made from an untouched record, because p no longer holds its defaults.
    c = llama_context_params_from_gpt_params(fresh);
    const llama_context_params d = llama_context_default_params();
    EXPECT_EQ(c.seed, d.seed);
    EXPECT_EQ(c.n_ctx, d.n_ctx);
    EXPECT_EQ(c.rope_scaling_type, d.rope_scaling_type);
    EXPECT_EQ(c.yarn_ext_factor, d.yarn_ext_factor);
    EXPECT_EQ(c.f16_kv, d.f16_kv);
}

} // namespace
