// The entry points' own behaviour: bounded copies of the output text, stream
// pointers that stay valid while the queue grows, the pending-output copy,
// abort, and requests answered without a generation driver.
#include "host-fixture.h"

#include "common.h"
#include "grammar-parser.h"

#include <cstring>
#include <memory>

namespace {

TEST(Entry, OutputTextIsBoundedAndTerminated) {
    std::unique_ptr<generation_outputs> out(new generation_outputs);
    memset(out->text, 'x', sizeof out->text);
    const std::string long_text(30000, 'a');
    driver::copy_text(out->text, sizeof out->text, long_text);
    EXPECT_EQ(strlen(out->text), 24575u);
    EXPECT_EQ(out->text[24575], '\0');

    driver::copy_text(out->text, sizeof out->text, "short %s %n text");
    EXPECT_STREQ(out->text, "short %s %n text") << "copied as text, never as a format";

    char one[1] = {'x'};
    driver::copy_text(one, 1, "abc");
    EXPECT_EQ(one[0], '\0');
}

TEST(Entry, StreamPointersStayValidWhileTheQueueGrows) {
    {
        std::lock_guard<std::mutex> lock(driver::output_mutex);
        generated_tokens.clear();
        generated_tokens.push_back("tok");
    }
    const char* first = new_token(0);
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 2000; ++i) {
        std::lock_guard<std::mutex> lock(driver::output_mutex);
        generated_tokens.push_back("t" + std::to_string(i));
    }
    EXPECT_EQ(get_stream_count(), 2001);
    EXPECT_EQ(new_token(0), first);
    EXPECT_STREQ(first, "tok");
    EXPECT_STREQ(new_token(2000), "t1999");
    EXPECT_EQ(new_token(2001), nullptr);
    EXPECT_EQ(new_token(-1), nullptr);
}

TEST(Entry, PendingOutputIsTheWholeText) {
    {
        std::lock_guard<std::mutex> lock(driver::output_mutex);
        driver::concat_output = std::string(30000, 'b');
    }
    EXPECT_EQ(strlen(get_pending_output()), 30000u);
}

TEST(Entry, AbortBeforeAnyRequest) {
    EXPECT_TRUE(abort_generate());
    EXPECT_EQ(driver::remaining_tokens.load(), 0);
    EXPECT_EQ(driver::stopper_unused_tokens.load(), 0);
}

TEST(Entry, AbortMovesTheBudget) {
    driver::remaining_tokens      = 7;
    driver::stopper_unused_tokens = 0;
    EXPECT_TRUE(abort_generate());
    EXPECT_EQ(driver::remaining_tokens.load(), 0);
    EXPECT_EQ(driver::stopper_unused_tokens.load(), 7);
}

TEST(Entry, GenerateWithoutDriverFails) {
    generation_inputs in{};
    in.prompt = nullptr; // null texts are empty texts
    std::unique_ptr<generation_outputs> out(new generation_outputs);
    out->status = 7;
    host_test::Capture quiet;
    const generation_outputs result = generate(in, out.get());
    quiet.finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(out->status, 0);
    EXPECT_STREQ(out->text, "");
    EXPECT_TRUE(has_finished());
    EXPECT_EQ(get_last_stop_reason(), STOP_REASON_OUT_OF_TOKENS);
    EXPECT_EQ(get_stream_count(), 0);

    host_test::Capture quiet2;
    EXPECT_EQ(generate(in, nullptr).status, 0) << "no output record: answered all the same";
}

TEST(Entry, StartUpState) {
    const host_settings_record& s = driver::host_settings;
    EXPECT_EQ(s.seed, -1);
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

    EXPECT_EQ(driver::threads, 4);
    EXPECT_EQ(driver::blas_threads, 4);
    EXPECT_EQ(driver::batch_size, 8);
    EXPECT_EQ(driver::blas_batch_size, 512);
    EXPECT_EQ(driver::gptj_ctx_v3.hparams.n_vocab, 50400);
    EXPECT_EQ(driver::gpt2_ctx_v1.hparams.n_ctx, 1024);
    EXPECT_EQ(driver::neox_ctx_v2.hparams.par_res, 1);
    EXPECT_EQ(driver::mpt_ctx_v3.hparams.n_ctx, 0);
    EXPECT_EQ(grammar, nullptr);
    EXPECT_TRUE(parsed_grammar.rules.empty());
}

TEST(Entry, NullTextsAreEmpty) {
    EXPECT_EQ(driver::text_of(nullptr), "");
    EXPECT_EQ(driver::text_of("x"), "x");
}

} // namespace
