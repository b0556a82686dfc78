// Evaluation: the serial and sequence graphs against a double-precision
// oracle and each other, the cut before the logits head, the caller's
// buffers, token checks, the sequence graph's length rules, the pre-sizing
// record of a context, the graph counts and GPU offload without a device.
#include "rwkv-fixture.h"

#include "arch-reference.h"

#include <cmath>
#include <map>

namespace {

using rwkv_test::load_quietly;
using rwkv_test::small_spec;
using rwkv_test::stderr_of;
using rwkv_test::write_model;

// The model's tensors by file name, for the oracle.
arch_test::RwkvTensors tensors_of(const rwkv_context* ctx) {
    // The lambda keeps the raw context pointer, so the context must outlive the returned function.
    // A missing name is reported with EXPECT because ASSERT can't be used in a function that
    // returns a value.
    return [ctx](const std::string& name) -> const ggml_tensor* {
        ggml_tensor* t = ggml_get_tensor(ctx->instance->ctx.ctx, name.c_str());
        EXPECT_NE(t, nullptr) << name;
        return t;
    };
}

// The largest |a - b| over two rows.
double max_diff(const float* a, const std::vector<double>& b) {
    // The length comes from the oracle's row, so a must hold at least b.size() floats; the
    // subtraction is done in double.
    double d = 0.0;
    for (size_t i = 0; i < b.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

// Each test gets its own model file and context, so graphs, error records and print settings left
// by one test don't reach the next.
class RwkvEval : public testing::Test {
protected:
    void SetUp() override {
        ctx_.reset(rwkv_init_from_file(write_model(dir_, small_spec()).c_str(), 2));
        ASSERT_NE(ctx_, nullptr) << std::hex << rwkv_get_last_error(nullptr);
        // The small model has 2 layers of 5 state parts, 32 floats each, so the state holds 320
        // floats; the logits hold one float for each of the 40 tokens.
        state_.resize(rwkv_get_state_len(ctx_.get()));
        logits_.resize(rwkv_get_logits_len(ctx_.get()));
    }

    // Token by token through rwkv_eval from a fresh state: the last logits.
    std::vector<float> serial(const std::vector<uint32_t>& tokens, std::vector<float>& state) {
        // The zeros only size and clear the buffer. The first token passes a null input state,
        // which means a fresh one, and from the second token on the buffer is both input and
        // output.
        state.assign(rwkv_get_state_len(ctx_.get()), 0.0f);
        std::vector<float> logits(rwkv_get_logits_len(ctx_.get()));
        for (size_t i = 0; i < tokens.size(); ++i) {
            EXPECT_TRUE(rwkv_eval(ctx_.get(), 2, tokens[i], i ? state.data() : nullptr, state.data(), logits.data()));
        }
        return logits;
    }

    // The context is declared after the folder and is therefore freed before the folder with its
    // model file goes.
    hostlm_test::TempDir dir_;
    rwkv_test::Context   ctx_;
    std::vector<float>   state_, logits_;
};

TEST_F(RwkvEval, MatchesTheOracle) {
    // The ids include both ends of the vocabulary, 0 and 39, and 17 comes twice, so the same token
    // is checked against two different states.
    const std::vector<int> tokens = {3, 17, 0, 39, 17};
    const std::vector<arch_test::Vec> want = arch_test::rwkv_reference_logits(tensors_of(ctx_.get()), 2, tokens);
    for (size_t i = 0; i < tokens.size(); ++i) {
        ASSERT_TRUE(rwkv_eval(ctx_.get(), 2, (uint32_t)tokens[i], i ? state_.data() : nullptr, state_.data(),
                              logits_.data()));
        // The tolerance follows the largest logit of the row but never drops under 1e-4: a largest
        // value of 5 allows 5e-4, one of 0.2 still allows 1e-4.
        double scale = 0.0;
        for (double v : want[i]) scale = std::max(scale, std::fabs(v));
        EXPECT_LT(max_diff(logits_.data(), want[i]), 1e-4 * std::max(1.0, scale)) << "token " << i;
    }
}

TEST_F(RwkvEval, SequenceEqualsTokenByToken) {
    const std::vector<uint32_t> tokens = {5, 9, 9, 31, 2, 0, 38};
    std::vector<float>          serial_state;
    const std::vector<float>    serial_logits = serial(tokens, serial_state);

    std::vector<float> seq_state(state_.size()), seq_logits(logits_.size());
    // The sequence call returns one row of logits, so it is compared with the row serial() kept
    // from the last token; the states must agree after all seven.
    ASSERT_TRUE(rwkv_eval_sequence(ctx_.get(), 2, tokens.data(), tokens.size(), nullptr, seq_state.data(),
                                   seq_logits.data()));
    for (size_t i = 0; i < seq_state.size(); ++i) {
        // att_pp grows with the exponents: compare relatively
        EXPECT_NEAR(seq_state[i], serial_state[i], 1e-4 * std::max(1.0f, std::fabs(serial_state[i]))) << i;
    }
    for (size_t i = 0; i < seq_logits.size(); ++i) EXPECT_NEAR(seq_logits[i], serial_logits[i], 1e-4) << i;

    // one token uses the single-row token shift and gives the serial result
    std::vector<float> one_state(state_.size()), one_logits(logits_.size());
    // This overwrites serial_state, so it has to come after the seven-token comparison.
    const std::vector<float> first = serial({tokens[0]}, serial_state);
    ASSERT_TRUE(rwkv_eval_sequence(ctx_.get(), 1, tokens.data(), 1, nullptr, one_state.data(), one_logits.data()));
    for (size_t i = 0; i < one_logits.size(); ++i) EXPECT_NEAR(one_logits[i], first[i], 1e-5) << i;
}

TEST_F(RwkvEval, FreshStateAndBuffers) {
    // a fresh state: four zero parts, then -1e30, per layer
    rwkv_init_state(ctx_.get(), state_.data());
    // One layer takes 160 floats: 0 to 127 are the four zero parts and 128 to 159 the last one.
    // That part holds a running maximum of exponents, so its start value must lie below any real
    // exponent.
    for (size_t l = 0; l < 2; ++l) {
        for (size_t i = 0; i < 5 * 32; ++i) EXPECT_EQ(state_[l * 160 + i], i < 128 ? 0.0f : -1e30f) << l << " " << i;
    }
    // a null state_in is that state
    std::vector<float> a(logits_.size()), b(logits_.size()), out_a(state_.size()), out_b(state_.size());
    // Both calls run the same graph on the same input, so exact equality is expected, without a
    // tolerance. The state in out_a is also the starting point for the rest of this test.
    ASSERT_TRUE(rwkv_eval(ctx_.get(), 1, 7, nullptr, out_a.data(), a.data()));
    ASSERT_TRUE(rwkv_eval(ctx_.get(), 1, 7, state_.data(), out_b.data(), b.data()));
    EXPECT_EQ(a, b);
    EXPECT_EQ(out_a, out_b);

    // no logits buffer: the state advances, the caller's logits and the
    // context's tensor keep what they held
    const std::vector<float> tensor_before((float*)ctx_->logits->data, (float*)ctx_->logits->data + logits_.size());
    std::vector<float> kept(logits_.size(), 42.0f), cut_state(state_.size());
    // A null logits pointer selects the graph that stops before the logits head, which is why the
    // tensor still holds the row for token 7.
    ASSERT_TRUE(rwkv_eval(ctx_.get(), 1, 9, out_a.data(), cut_state.data(), nullptr));
    EXPECT_EQ(kept, std::vector<float>(logits_.size(), 42.0f));
    EXPECT_EQ(std::vector<float>((float*)ctx_->logits->data, (float*)ctx_->logits->data + logits_.size()),
              tensor_before);
    std::vector<float> full_state(state_.size());
    // The same token from the same input state, this time through the whole graph, gives the state
    // the cut graph must match exactly.
    ASSERT_TRUE(rwkv_eval(ctx_.get(), 1, 9, out_a.data(), full_state.data(), b.data()));
    EXPECT_EQ(cut_state, full_state) << "the cut graph updates the state all the same";

    // the same buffer in and out
    std::vector<float> same = out_a;
    // This works only if the input state is read in full before the output is written; serial()
    // depends on the same rule.
    ASSERT_TRUE(rwkv_eval(ctx_.get(), 1, 9, same.data(), same.data(), nullptr));
    EXPECT_EQ(same, full_state);
}

TEST_F(RwkvEval, TokenOutOfRange) {
    // The fill values 3 and 5 make any write to the caller's buffers visible after the refused
    // call.
    std::vector<float> logits(logits_.size(), 3.0f), state(state_.size(), 5.0f);
    std::string        err = stderr_of([&] {
        EXPECT_FALSE(rwkv_eval(ctx_.get(), 1, 40, nullptr, state.data(), logits.data()));
    });
    EXPECT_NE(err.find("Token (40) is out of range (0 .. 39)"), std::string::npos) << err;
    EXPECT_NE(err.find(": token < n_vocab\n"), std::string::npos) << err;
    // Reading the record also clears it, so the first read gives the flags and the second gives 0.
    EXPECT_EQ(rwkv_get_last_error(ctx_.get()), (uint32_t)RWKV_ERR_ARGS);
    EXPECT_EQ(rwkv_get_last_error(ctx_.get()), 0u);
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0u) << "the context's record, not the thread's";
    EXPECT_EQ(logits, std::vector<float>(logits_.size(), 3.0f)) << "nothing written on false";
    EXPECT_EQ(state, std::vector<float>(state_.size(), 5.0f));

    const uint32_t tokens[] = {1, 2, 40, 3};
    // Turning printing off silences the message but not the record: the flags below are still set.
    rwkv_set_print_errors(ctx_.get(), false);
    err = stderr_of([&] { EXPECT_FALSE(rwkv_eval_sequence(ctx_.get(), 1, tokens, 4, nullptr, nullptr, nullptr)); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(rwkv_get_last_error(ctx_.get()), (uint32_t)RWKV_ERR_ARGS);
    // The token check comes before the graph is built, so a refused sequence leaves the length at
    // 0.
    EXPECT_EQ(ctx_->sequence_len, 0u) << "no graph built for a refused sequence";
    rwkv_set_print_errors(ctx_.get(), true);
    // The sequence form also names the position of the first bad token, index 2 here.
    err = stderr_of([&] { EXPECT_FALSE(rwkv_eval_sequence(ctx_.get(), 1, tokens, 4, nullptr, nullptr, nullptr)); });
    EXPECT_NE(err.find("Token at index 2 (40) is out of range (0 .. 39)"), std::string::npos) << err;
    // The read is made for its side effect, emptying the record after the last refusal.
    rwkv_get_last_error(ctx_.get());
}

TEST_F(RwkvEval, SequenceGraphLengths) {
    // no tokens: the graph for 8 is built and nothing evaluated
    ASSERT_TRUE(rwkv_eval_sequence(ctx_.get(), 1, nullptr, 8, nullptr, nullptr, nullptr));
    EXPECT_EQ(ctx_->sequence_len, 8u);
    // The address is kept to tell reuse from rebuilding: a rebuilt graph of equal length would
    // pass a check on sequence_len alone.
    const ggml_cgraph* built = ctx_->sequence_graph.cgraph.get();
    const std::vector<uint32_t> tokens = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(rwkv_eval_sequence(ctx_.get(), 1, tokens.data(), 8, nullptr, state_.data(), logits_.data()));
    EXPECT_EQ(ctx_->sequence_graph.cgraph.get(), built) << "the graph for 8 is reused";

    // zero tokens with a token list: refused on the context's record
    EXPECT_FALSE(rwkv_eval_sequence(ctx_.get(), 1, tokens.data(), 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(rwkv_get_last_error(ctx_.get()), (uint32_t)RWKV_ERR_ARGS);

    // a length whose graph passes the node limit: refused before building,
    // on the thread's record, the graph for 8 kept
    std::vector<uint32_t> long_tokens(400, 1);
    const std::string err = stderr_of([&] {
        EXPECT_FALSE(rwkv_eval_sequence(ctx_.get(), 1, long_tokens.data(), long_tokens.size(), nullptr, nullptr,
                                        nullptr));
    });
    // Only the start of the message is compared, so the test doesn't depend on the exact node
    // count.
    EXPECT_NE(err.find("A sequence of 400 tokens needs a graph of"), std::string::npos) << err;
    // The null argument reads the thread's record, where this refusal is stored, unlike the
    // argument errors above, which go to the context.
    EXPECT_EQ(rwkv_get_last_error(nullptr), (uint32_t)RWKV_ERR_GRAPH);
    // The refusal must leave the earlier graph in place, so that sequences of 8 can still be
    // evaluated without a rebuild.
    EXPECT_EQ(ctx_->sequence_len, 8u);
    EXPECT_EQ(ctx_->sequence_graph.cgraph.get(), built);
}

TEST(RwkvGraphs, CountsMatchTheBuilders) {
    // The counts the length check uses against built graphs.
    hostlm_test::TempDir dir;
    // Two layer counts and several lengths check how the formula grows in both. Length 1 matters
    // by itself because its token shift is built differently. Anyone who changes the operations in
    // a graph builder must change rwkv_graph_counts to match, or these comparisons fail.
    for (uint32_t n_layer : {1u, 3u}) {
        mkmodel::RwkvSpec spec = small_spec();
        spec.n_layer           = n_layer;
        // Each round writes to the same file name; the previous context has already been freed at
        // the end of the loop body.
        rwkv_test::Context ctx = load_quietly(write_model(dir, spec));
        ASSERT_NE(ctx, nullptr);
        uint64_t nodes = 0, leafs = 0;
        rwkv_graph_counts(n_layer, 1, false, nodes, leafs);
        EXPECT_EQ(nodes, ctx->serial_graph.post_logits_nodes) << n_layer;
        EXPECT_EQ(leafs, ctx->serial_graph.post_logits_leafs) << n_layer;
        for (uint64_t L : {1u, 2u, 5u, 16u}) {
            // The null token list builds the graph for L without evaluating it, which is all the
            // node counts need.
            ASSERT_TRUE(rwkv_eval_sequence(ctx.get(), 1, nullptr, L, nullptr, nullptr, nullptr));
            rwkv_graph_counts(n_layer, L, true, nodes, leafs);
            EXPECT_EQ(nodes, ctx->sequence_graph.post_logits_nodes) << n_layer << " layers, " << L << " tokens";
            EXPECT_EQ(leafs, ctx->sequence_graph.post_logits_leafs) << n_layer << " layers, " << L << " tokens";
            // The count before the logits head must be the smaller one, or the cut would leave
            // nothing out.
            EXPECT_LT(ctx->sequence_graph.pre_logits_nodes, nodes);
        }
    }
    uint64_t nodes = 0, leafs = 0;
    // With the largest inputs the product can't fit in 64 bits. Holding it at the maximum keeps an
    // enormous length above the node limit, where a wrapped value could fall below it.
    rwkv_graph_counts(UINT32_MAX, UINT64_MAX, true, nodes, leafs);
    EXPECT_EQ(nodes, UINT64_MAX) << "saturates";
}

TEST(RwkvPreSizing, StateAndLogits) {
    // 768 x 12 x 50277: 3 tensors and 240 views; the logits' 201108 bytes
    // round up to 201120
    rwkv_file_header h{0x67676d66, 101, 50277, 768, 12, 0};
    const rwkv_future_ctx f = rwkv_state_future(h);
    // The size is taken from the ggml struct itself, so the expected value follows it if the
    // struct changes.
    const uint64_t        T = sizeof(ggml_tensor);
    EXPECT_EQ(f.objects_count, 3u + 240u);
    EXPECT_EQ(f.memory_size, 3 * T + 240 * T + 1920);
    // Two whole states and one row of logits make up the scratch memory; the tensor structs are
    // counted in memory_size instead.
    EXPECT_EQ(f.scratch_size, 2u * 184320 + 201120);
}

TEST_F(RwkvEval, OffloadWithoutADevice) {
    // The progress line goes to stdout and the error to stderr, so each stream gets its own
    // capture; both must end before the checks.
    testing::internal::CaptureStdout();
    const std::string err = stderr_of([&] { EXPECT_FALSE(rwkv_gpu_offload_layers(ctx_.get(), 2)); });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\nOffloading 2 (or fewer) layers..."), std::string::npos);
    EXPECT_NE(err.find("no usable GPU"), std::string::npos) << err;
    // A failed offload must leave the model as it was: no layers counted as moved, and the first
    // layer's tensor still on the CPU.
    EXPECT_EQ(ctx_->gpu_layers, 0u);
    EXPECT_EQ(ctx_->instance->model.layers[0].att_key->backend, GGML_BACKEND_CPU);
}

TEST(RwkvEvalQuantized, QuantizedModelStaysNearTheFloatOne) {
    hostlm_test::TempDir dir;
    const std::string    f32 = write_model(dir, small_spec(), "f32.bin");
    const std::string    q8  = dir.file("q8.bin");
    // The null context means the thread's own setting, which is switched back on after quantizing
    // so that later calls print again.
    rwkv_set_print_errors(nullptr, false);
    ASSERT_TRUE(rwkv_quantize_model_file(f32.c_str(), q8.c_str(), "Q8_0"));
    rwkv_set_print_errors(nullptr, true);
    rwkv_test::Context a = load_quietly(f32), b = load_quietly(q8);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // This proves that the second file really was quantized; two float models would pass the
    // comparison below without testing anything.
    EXPECT_EQ(b->instance->model.layers[0].att_key->type, GGML_TYPE_Q8_0);
    std::vector<float> la(40), lb(40);
    ASSERT_TRUE(rwkv_eval(a.get(), 1, 11, nullptr, nullptr, la.data()));
    ASSERT_TRUE(rwkv_eval(b.get(), 1, 11, nullptr, nullptr, lb.data()));
    // The tolerance has a fixed and a relative part: a logit near 0 may be off by 0.05, one of 3
    // by 0.2.
    for (size_t i = 0; i < la.size(); ++i) EXPECT_NEAR(la[i], lb[i], 0.05 * (1.0 + std::fabs(la[i]))) << i;
}

} // namespace
