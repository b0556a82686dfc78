// From settings to a ready model and context: failures at each step, LoRA
// adapters with the base model, the EOS ban, the warm-up; batch filling;
// the tokenize, piece and detokenize helpers against the runtime's own calls.
#include "common-fixture.h"
#include "model-writer.h"

#include <cmath>
#include <memory>

using common_test::capture_fd;
using common_test::LogCapture;
using common_test::tiny_model_path;
using hostlm_test::TempDir;

namespace {

gpt_params tiny_params() {
    gpt_params p;
    p.model = tiny_model_path();
    p.n_ctx = 64;
    p.n_batch = 32;
    p.n_threads = 2;
    p.seed = 1;
    return p;
}

// A model and context that free themselves.
struct Ready {
    llama_model*   model = nullptr;
    llama_context* ctx   = nullptr;
    std::string    err; // standard error of the call
    std::string    log; // the runtime's log of the call

    explicit Ready(gpt_params& p) {
        hostlm_test::first_ggml_init();
        LogCapture capture;
        err = capture_fd(2, [&] { std::tie(model, ctx) = llama_init_from_gpt_params(p); });
        log = capture.text;
    }
    ~Ready() {
        llama_free(ctx);
        llama_free_model(model);
    }
    Ready(const Ready&) = delete;
    Ready& operator=(const Ready&) = delete;
};

TEST(InitFromParams, ReadyAfterWarmUp) {
    gpt_params p = tiny_params();
    Ready r(p);
    ASSERT_NE(r.model, nullptr) << r.err << r.log;
    ASSERT_NE(r.ctx, nullptr);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(llama_n_ctx(r.ctx), 64);

    // the warm-up decode left neither cache slots nor timings behind
    EXPECT_EQ(llama_get_kv_cache_token_count(r.ctx), 0);
    const llama_timings t = llama_get_timings(r.ctx);
    EXPECT_EQ(t.t_p_eval_ms, 0.0);
    EXPECT_EQ(t.t_eval_ms, 0.0);
    EXPECT_TRUE(p.logit_bias.empty()); // no EOS ban unless asked

    // and the context decodes
    std::vector<llama_token> tokens = llama_tokenize(r.ctx, "Hello", true);
    EXPECT_EQ(llama_decode(r.ctx, llama_batch_get_one(tokens.data(), (int32_t)tokens.size(), 0, 0)), 0);
}

// A batch of one still warms up (one token, within the decoder's limit); a
// negative batch size reads as a huge unsigned one and warms up with two.
TEST(InitFromParams, WarmUpWithinBatchSize) {
    for (const int32_t n_batch : {1, -1}) {
        SCOPED_TRACE(n_batch);
        gpt_params p = tiny_params();
        p.n_batch = n_batch;
        Ready r(p);
        ASSERT_NE(r.ctx, nullptr) << r.log;
        EXPECT_EQ(llama_get_kv_cache_token_count(r.ctx), 0);
    }
}

TEST(InitFromParams, FailuresFreeEverything) {
    TempDir dir;
    const struct {
        const char* what;
        std::function<void(gpt_params&)> edit;
        std::string message; // the line on standard error
    } rows[] = {
        {"no model file", [&](gpt_params& p) { p.model = dir.file("none.gguf"); },
         "llama_init_from_gpt_params: error: failed to load model '" + dir.file("none.gguf") + "'\n"},
        {"the context refuses a zero batch", [](gpt_params& p) { p.n_batch = 0; },
         "llama_init_from_gpt_params: error: failed to create context with model '" + tiny_model_path() + "'\n"},
        {"an adapter that does not open", [&](gpt_params& p) {
             p.use_mmap = false;
             p.lora_adapters = {{dir.file("none.bin"), 1.0f}};
         },
         "llama_init_from_gpt_params: error: failed to apply lora adapter\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        gpt_params p = tiny_params();
        p.ignore_eos = true;
        row.edit(p);
        Ready r(p);
        EXPECT_EQ(r.model, nullptr);
        EXPECT_EQ(r.ctx, nullptr);
        EXPECT_EQ(r.err, row.message);
        EXPECT_TRUE(p.logit_bias.empty()); // failed before the ban: the record is as it was
    }
}

// The base model serves the first adapter only.
TEST(InitFromParams, LoraAdaptersInOrderWithBase) {
    TempDir dir;
    common_test::write_empty_adapter(dir.file("a.bin"));
    common_test::write_empty_adapter(dir.file("b.bin"));

    gpt_params p = tiny_params();
    p.use_mmap = false;
    p.lora_adapters = {{dir.file("a.bin"), 1.0f}, {dir.file("b.bin"), 0.5f}};
    p.lora_base = tiny_model_path();
    Ready r(p);
    ASSERT_NE(r.ctx, nullptr) << r.err << r.log;

    const size_t a = r.log.find("applying lora adapter from '" + dir.file("a.bin") + "'");
    const size_t b = r.log.find("applying lora adapter from '" + dir.file("b.bin") + "'");
    const std::string base_line = "loading base model from '" + tiny_model_path() + "'";
    const size_t base = r.log.find(base_line);
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(base, std::string::npos);
    EXPECT_LT(a, base);
    EXPECT_LT(base, b);
    EXPECT_EQ(r.log.find(base_line, base + 1), std::string::npos); // once only

    // without a base model neither adapter gets one
    p.lora_base.clear();
    Ready r2(p);
    ASSERT_NE(r2.ctx, nullptr);
    EXPECT_EQ(r2.log.find("loading base model"), std::string::npos);
}

TEST(InitFromParams, IgnoreEosBansEos) {
    gpt_params p = tiny_params();
    p.logit_bias[5] = 1.0f;
    {
        Ready r(p); // without the flag the biases stay
        ASSERT_NE(r.model, nullptr);
        EXPECT_EQ(p.logit_bias.size(), 1u);
    }
    p.ignore_eos = true;
    Ready r(p);
    ASSERT_NE(r.model, nullptr);
    const llama_token eos = llama_token_eos(r.model);
    p.logit_bias[eos] = -1000.0f; // a later run replaces an earlier bias as well
    Ready r2(p);
    ASSERT_NE(r2.model, nullptr);
    EXPECT_EQ(p.logit_bias.at(eos), -INFINITY);
    EXPECT_EQ(p.logit_bias.at(5), 1.0f);
}

TEST(Batch, AddAndClear) {
    llama_batch batch = llama_batch_init(4, 0, 3);
    ASSERT_NE(batch.token, nullptr);
    llama_batch_add(batch, 11, 0, {0}, false);
    llama_batch_add(batch, 12, 1, {0, 2, 1}, true);
    llama_batch_add(batch, 13, 7, {}, false);
    ASSERT_EQ(batch.n_tokens, 3);
    EXPECT_EQ(std::vector<llama_token>(batch.token, batch.token + 3), (std::vector<llama_token>{11, 12, 13}));
    EXPECT_EQ(std::vector<llama_pos>(batch.pos, batch.pos + 3), (std::vector<llama_pos>{0, 1, 7}));
    EXPECT_EQ(std::vector<int32_t>(batch.n_seq_id, batch.n_seq_id + 3), (std::vector<int32_t>{1, 3, 0}));
    EXPECT_EQ(batch.seq_id[0][0], 0);
    EXPECT_EQ(std::vector<llama_seq_id>(batch.seq_id[1], batch.seq_id[1] + 3), (std::vector<llama_seq_id>{0, 2, 1}));
    EXPECT_EQ(std::vector<int8_t>(batch.logits, batch.logits + 3), (std::vector<int8_t>{0, 1, 0}));

    llama_batch_clear(batch);
    EXPECT_EQ(batch.n_tokens, 0);
    llama_batch_add(batch, 21, 3, {1}, true); // refills from the start
    EXPECT_EQ(batch.n_tokens, 1);
    EXPECT_EQ(batch.token[0], 21);
    llama_batch_free(batch);
}

// ---------------------------------------------------------------------------
// Tokens and text, checked against the runtime's calls with ample buffers
// ---------------------------------------------------------------------------

// A SentencePiece-style model whose vocabulary holds a piece of exactly 8
// bytes and one longer, so that both sizes of the piece helper are met.
class TokenHelpers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        mkmodel::ModelSpec spec;
        spec.n_vocab = 459; // the punctuation pieces and a few pairs
        spec.n_embd = 32;
        spec.n_layer = 1;
        spec.n_ff = 64;
        mkmodel::VocabData v = mkmodel::make_vocab(spec);
        std::string tokens;
        for (std::string& t : v.tokens) {
            if (t == ",") t = "\xe2\x96\x81internationalization"; // 23 bytes, " internationalization"
            if (t == ".") t = "\xe2\x96\x81" "abcdefg";          // " abcdefg": 8 bytes
            tokens += (tokens.empty() ? "" : ",") + t;
        }
        spec.set_keys.push_back({"tokenizer.ggml.tokens", GGUF_TYPE_ARRAY, GGUF_TYPE_STRING, tokens});
        const std::string path = dir_->file("spm.gguf");
        mkmodel::write_model(spec, path);

        params_ = new gpt_params(tiny_params());
        params_->model = path;
        ready_ = new Ready(*params_);
    }
    static void TearDownTestSuite() {
        delete ready_;
        delete params_;
        delete dir_;
    }
    static llama_context* ctx() { return ready_->ctx; }
    static const llama_model* model() { return ready_->model; }

    static std::vector<llama_token> reference_tokens(const std::string& text, bool add_bos, bool special) {
        std::vector<llama_token> out(text.size() + 16);
        const int n = llama_tokenize(model(), text.data(), (int)text.size(), out.data(), (int)out.size(), add_bos, special);
        out.resize(n > 0 ? n : 0);
        return out;
    }

    static std::string reference_piece(llama_token token) {
        char buf[256];
        const int n = llama_token_to_piece(model(), token, buf, sizeof(buf));
        return std::string(buf, n > 0 ? n : 0);
    }

    static TempDir*    dir_;
    static gpt_params* params_;
    static Ready*      ready_;
};

TempDir*    TokenHelpers::dir_    = nullptr;
gpt_params* TokenHelpers::params_ = nullptr;
Ready*      TokenHelpers::ready_  = nullptr;

TEST_F(TokenHelpers, Tokenize) {
    ASSERT_NE(ctx(), nullptr) << ready_->err << ready_->log;
    EXPECT_TRUE(llama_tokenize(ctx(), "", false).empty());
    EXPECT_EQ(llama_tokenize(ctx(), "", true), std::vector<llama_token>{llama_token_bos(model())});

    const struct {
        std::string text;
        bool add_bos, special;
    } rows[] = {
        {"Hello world", true, false},
        {"Hello world", false, false},
        {"a", false, false},            // one byte: the list is as long as the text
        {" \n\t x", true, false},       // blanks and control bytes (byte tokens)
        {"internationalization, abcdefg", true, false}, // long pieces
        {"\xe2\x96\x81\xc3\xa9", false, false},
        {"x</s>y", false, true},        // a special token's text with special on
        {"x</s>y", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const std::vector<llama_token> want = reference_tokens(row.text, row.add_bos, row.special);
        EXPECT_EQ(llama_tokenize(ctx(), row.text, row.add_bos, row.special), want);
        EXPECT_EQ(llama_tokenize(model(), row.text, row.add_bos, row.special), want);
    }
    // more tokens than bytes: the list grows on the runtime's answer
    const std::string bytes = "\x01\x02\x03"; // the word marker, then one byte token each
    EXPECT_GT(reference_tokens(bytes, true, false).size(), bytes.size() + 1);
}

// Every piece of the vocabulary, short, 8 bytes and longer alike.
TEST_F(TokenHelpers, PiecesOfTheWholeVocabulary) {
    ASSERT_NE(ctx(), nullptr);
    size_t longest = 0;
    bool exactly_8 = false;
    for (llama_token t = 0; t < llama_n_vocab(model()); ++t) {
        const std::string want = reference_piece(t);
        EXPECT_EQ(llama_token_to_piece(ctx(), t), want) << t;
        longest = std::max(longest, want.size());
        exactly_8 |= want.size() == 8;
    }
    EXPECT_EQ(longest, 21u); // the second call is exercised
    EXPECT_TRUE(exactly_8);  // the first call suffices
}

TEST_F(TokenHelpers, Detokenize) {
    ASSERT_NE(ctx(), nullptr);
    const llama_token bos = llama_token_bos(model());
    const std::vector<llama_token> words = llama_tokenize(ctx(), "Hello world", false);
    ASSERT_GE(words.size(), 2u);
    const std::string first = llama_token_to_piece(ctx(), words[0]);
    ASSERT_EQ(first[0], ' ');
    std::string joined;
    for (llama_token t : words) joined += llama_token_to_piece(ctx(), t);
    ASSERT_EQ(joined, " Hello world");

    std::vector<llama_token> with_bos = words;
    with_bos.insert(with_bos.begin(), bos);
    EXPECT_EQ(llama_detokenize_spm(ctx(), with_bos), "Hello world"); // after BOS
    EXPECT_EQ(llama_detokenize_spm(ctx(), words), "Hello world");    // without BOS
    EXPECT_EQ(llama_detokenize_bpe(ctx(), words), " Hello world");   // pieces as they are

    // only the first word's piece loses its blank
    const std::vector<llama_token> twice = {words[0], words[0]};
    EXPECT_EQ(llama_detokenize_spm(ctx(), twice), first.substr(1) + first);
    EXPECT_EQ(llama_detokenize_spm(ctx(), {}), "");
    EXPECT_EQ(llama_detokenize_spm(ctx(), {bos}), llama_token_to_piece(ctx(), bos));
}

} // namespace
