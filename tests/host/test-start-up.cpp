// The host's state right after start-up, before anything loads or runs
// (this file's tests run first in their executable).
#include "host-fixture.h"

#include "common.h"
#include "grammar-parser.h"

namespace {

// Checks the initial values of globals, so it holds only while nothing in the process has loaded a
// model or changed a setting.
TEST(StartUp, SettingsRecordsAndState) {
    const host_settings_record& s = driver::host_settings;
    EXPECT_EQ(s.seed, -1);
    // Depends on the machine, so it is compared with the function's answer and not with a fixed
    // number.
    EXPECT_EQ(s.n_threads, get_num_physical_cores());
    EXPECT_EQ(s.n_threads_batch, -1);
    EXPECT_EQ(s.n_predict, -1);
    EXPECT_EQ(s.n_ctx, 512);
    EXPECT_EQ(s.n_batch, 512);
    EXPECT_EQ(s.top_k, 40);
    EXPECT_EQ(s.top_p, 0.95f);
    EXPECT_EQ(s.min_p, 0.0f);
    EXPECT_EQ(s.tfs_z, 1.0f);
    EXPECT_EQ(s.typical_p, 1.0f);
    EXPECT_EQ(s.temp, 0.8f);
    EXPECT_EQ(s.repeat_penalty, 1.1f);
    EXPECT_EQ(s.repeat_last_n, 64);
    EXPECT_EQ(s.mirostat, 0);
    EXPECT_EQ(s.mirostat_tau, 5.0f);
    EXPECT_EQ(s.mirostat_eta, 0.1f);
    EXPECT_EQ(s.prompt, "");
    EXPECT_EQ(s.model, "models/7B/ggml-model-f16.gguf");
    EXPECT_TRUE(s.memory_f16);

    // The driver keeps its own thread and batch values, apart from the settings record: its batch
    // size is 8 where the record says 512.
    EXPECT_EQ(driver::threads, 4);
    EXPECT_EQ(driver::blas_threads, 4);
    EXPECT_EQ(driver::batch_size, 8);
    EXPECT_EQ(driver::blas_batch_size, 512);
    // Each format's context has its own defaults before any load, so a few different ones are
    // sampled.
    EXPECT_EQ(driver::gptj_ctx_v3.hparams.n_vocab, 50400);
    EXPECT_EQ(driver::gpt2_ctx_v1.hparams.n_ctx, 1024);
    EXPECT_EQ(driver::neox_ctx_v2.hparams.par_res, 1);
    EXPECT_EQ(driver::mpt_ctx_v3.hparams.n_ctx, 0);
    EXPECT_EQ(grammar, nullptr);
    EXPECT_TRUE(parsed_grammar.rules.empty());
}

} // namespace
