// Parameter records and their defaults, process set-up and capabilities.
#include "llama-fixture.h"

namespace {

// A changed default reaches every caller that leaves the field alone, so the values are pinned
// field by field.
TEST(Params, ModelDefaults) {
    const llama_model_params p = llama_model_default_params();
    EXPECT_EQ(p.n_gpu_layers, 0);
    EXPECT_EQ(p.main_gpu, 0);
    EXPECT_EQ(p.tensor_split, nullptr);
    EXPECT_EQ(p.progress_callback, nullptr);
    EXPECT_EQ(p.progress_callback_user_data, nullptr);
    EXPECT_FALSE(p.vocab_only);
    EXPECT_TRUE(p.use_mmap);
    EXPECT_FALSE(p.use_mlock);
}

TEST(Params, ContextDefaults) {
    const llama_context_params p = llama_context_default_params();
    EXPECT_EQ(p.seed, 0xFFFFFFFFu);
    EXPECT_EQ(p.n_ctx, 512u);
    EXPECT_EQ(p.n_batch, 512u);
    EXPECT_EQ(p.n_threads, 4u);
    EXPECT_EQ(p.n_threads_batch, 4u);
    EXPECT_EQ(p.rope_scaling_type, LLAMA_ROPE_SCALING_UNSPECIFIED);
    // Zero frequencies and a negative extension factor are no usable settings; they tell the
    // context to take the values stored with the model.
    EXPECT_EQ(p.rope_freq_base, 0.0f);
    EXPECT_EQ(p.rope_freq_scale, 0.0f);
    EXPECT_EQ(p.yarn_ext_factor, -1.0f);
    EXPECT_EQ(p.yarn_attn_factor, 1.0f);
    EXPECT_EQ(p.yarn_beta_fast, 32.0f);
    EXPECT_EQ(p.yarn_beta_slow, 1.0f);
    EXPECT_EQ(p.yarn_orig_ctx, 0u);
    EXPECT_TRUE(p.mul_mat_q);
    EXPECT_TRUE(p.f16_kv);
    EXPECT_FALSE(p.logits_all);
    EXPECT_FALSE(p.embedding);
}

TEST(Params, QuantizeDefaults) {
    const llama_model_quantize_params p = llama_model_quantize_default_params();
    EXPECT_EQ(p.nthread, 0);
    EXPECT_EQ(p.ftype, LLAMA_FTYPE_MOSTLY_Q5_1);
    EXPECT_FALSE(p.allow_requantize);
    EXPECT_TRUE(p.quantize_output_tensor);
    EXPECT_FALSE(p.only_copy);
    EXPECT_FALSE(p.pure);
}

TEST(Params, Capabilities) {
    EXPECT_EQ(llama_max_devices(), 16);
    EXPECT_TRUE(llama_mmap_supported());
    EXPECT_TRUE(llama_mlock_supported());
}

TEST(Params, BackendInit) {
    // This has to run before the table is read. In half precision 0x3C00 has sign 0, exponent
    // field 15 (equal to the bias) and fraction 0, which is exactly 1.0.
    llama_backend_init(false);
    // the first context of the process filled the half-precision table
    EXPECT_EQ(ggml_table_f32_f16[0x3C00], 1.0f);
    const int64_t t0 = llama_time_us();
    // Two calls can fall within the same microsecond, so equality must pass as well.
    EXPECT_GE(llama_time_us(), t0);
    // There is no result to compare here; the test passes when both calls return.
    llama_no_offload(nullptr);
    llama_backend_free();
}

} // namespace
