// Requests on models that hold less than the host asked for: GPT-family
// files whose position table or caches are smaller than the requested
// context (chat rounds, long prompts, large budgets, smart context), and
// RWKV vocabulary files with more texts than the model has logits.
// Under CTest every test runs in a process of its own.
#include "process/generate-fixture.h"

#include "legacy-writer.h"
#include "vocab-sources.h"

#include <set>

namespace {

using host_test::Capture;
using host_test::count_of;
using host_test::host_tokens;

constexpr int k_file_ctx      = 48;  // positions the files hold
constexpr int k_requested_ctx = 128; // what the load and every request ask for

std::string position_warning(int file_ctx, int requested) {
    return "\nWarning: the model holds " + std::to_string(file_ctx) +
           " positions, fewer than the context of " + std::to_string(requested) + " asked for; requests use " +
           std::to_string(file_ctx) + ".\n";
}

struct Family {
    int         format;
    int         driver_ctx; // the context requests work within
    const char* name;       // of the test
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.format; }

// The rows where the file holds fewer positions than asked for, then two
// whose caches follow the request (the driver keeps the requested context).
const Family k_families[] = {
    {100, k_file_ctx, "GptjV1"},     // keeps the file's n_ctx
    {102, k_file_ctx, "GptjV2"},     // keeps the file's n_ctx
    {200, k_file_ctx, "Gpt2V1"},     // caches the request, but the position table is the file's
    {201, k_file_ctx, "Gpt2V2"},     // caches 1.5 x the file's
    {203, k_file_ctx, "Gpt2"},       // as v1
    {400, k_file_ctx, "NeoxV2"},     // keeps the file's n_ctx
    {500, k_file_ctx, "Mpt"},        // the smaller of max_seq_len and the request
    {104, k_requested_ctx, "Gptj"},  // the larger of the two
    {405, k_requested_ctx, "Neox"},  // the larger of the two
};

class FileContext : public host_test::GenerateTest, public testing::WithParamInterface<Family> {
protected:
    // A small F16 model of the row's code whose file holds k_file_ctx
    // positions, loaded for k_requested_ctx; what the load printed is kept.
    void load_family(bool smart_context = false) {
        mkmodel::GptSpec s;
        s.format  = GetParam().format;
        s.n_vocab = 512; // GPT-2's first texts
        s.n_ctx   = k_file_ctx;
        s.n_embd  = 64;
        s.n_head  = 2;
        s.n_layer = 2;
        s.n_rot   = 16;
        s.wtype   = GGML_TYPE_F16;
        s.seed    = 3;
        path_     = dir_.file("model.bin");
        mkmodel::write_gpt_model(s, path_);

        load_model_inputs in  = host_test::load_inputs(path_);
        in.max_context_length = k_requested_ctx;
        in.forced_format      = GetParam().format; // small files detection would not name
        in.use_smart_context  = smart_context;
        in.debug_mode         = -1;
        Capture cap(true);
        const bool loaded = load_model(in);
        load_printed_     = cap.out() + cap.err();
        ASSERT_TRUE(loaded) << load_printed_;
        ASSERT_EQ(driver::file_format, (FileFormat)GetParam().format);
    }

    // One request of `budget` greedy tokens that must succeed whole: every
    // token streamed is in the result, and the context holds them all.
    std::string request(const std::string& prompt, int budget, int expect_tokens) {
        const generation_outputs r = run(greedy(prompt.c_str(), budget, k_requested_ctx));
        EXPECT_EQ(r.status, 1) << printed_;
        EXPECT_EQ(get_last_token_count(), expect_tokens);
        EXPECT_EQ(get_stream_count(), expect_tokens);
        EXPECT_EQ(stream_text(), std::string(r.text)) << "no streamed token lost";
        EXPECT_EQ(printed_.find("Failed to predict!"), std::string::npos) << printed_;
        const int ctx = GetParam().driver_ctx;
        EXPECT_LE(driver::context_tokens.size(), (size_t)ctx);
        EXPECT_NE(printed_.find("/" + std::to_string(ctx) + ", Processing:"), std::string::npos) << printed_;
        return r.text;
    }

    hostlm_test::TempDir dir_;
    std::string          path_, load_printed_;
};

TEST_P(FileContext, OneWarningAtLoad) {
    ASSERT_NO_FATAL_FAILURE(load_family());
    const bool smaller = GetParam().driver_ctx < k_requested_ctx;
    EXPECT_EQ(count_of(load_printed_, position_warning(k_file_ctx, k_requested_ctx)), smaller ? 1u : 0u)
        << load_printed_;
    EXPECT_EQ(count_of(load_printed_, "positions, fewer than the context of"), smaller ? 1u : 0u);
}

// Several generate calls whose prompts grow by the previous output, as a
// chat's do: past the file's positions the prompt is trimmed to them.
TEST_P(FileContext, ChatRoundsSucceed) {
    ASSERT_NO_FATAL_FAILURE(load_family());
    std::string chat = "Hello world";
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const std::string reply = request(chat, 12, 12);
        EXPECT_FALSE(reply.empty());
        chat += reply + "\nUser: and then?\nBot:";
    }
    EXPECT_GT(host_tokens(chat).size(), (size_t)GetParam().driver_ctx) << "the chat outgrew the context";
}

// Smart context keeps half of a prompt that would rebuild a full context
// and reuses it in the rounds after; its thresholds are the context's.
TEST_P(FileContext, SmartContextChatRoundsSucceed) {
    ASSERT_NO_FATAL_FAILURE(load_family(true));
    std::string chat = "Hello world";
    std::string printed;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        chat += request(chat, 8, 8) + "\nUser: and then?\nBot:";
        printed += printed_;
    }
    if (GetParam().driver_ctx == k_file_ctx) {
        EXPECT_NE(printed.find("[New Smart Context Triggered! Buffered Token Allowance: "), std::string::npos)
            << printed;
    }
}

// A budget larger than the context is cut to what it holds after one
// prompt token; a prompt longer than the context keeps its newest tokens.
TEST_P(FileContext, BudgetsAndLongPromptsFit) {
    ASSERT_NO_FATAL_FAILURE(load_family());
    const int ctx = GetParam().driver_ctx;
    request("Hello world, said the", ctx + 32, ctx - 1);
    EXPECT_NE(printed_.find("does not fit the context of " + std::to_string(ctx) + "; generating at most " +
                            std::to_string(ctx - 1) + "."),
              std::string::npos)
        << printed_;

    std::string long_prompt;
    while ((int)host_tokens(long_prompt).size() < ctx + 64) long_prompt += " the world";
    request(long_prompt, 4, 4);
    EXPECT_EQ(driver::context_tokens.size(), (size_t)ctx) << "trimmed to the context less the budget";
}

INSTANTIATE_TEST_SUITE_P(Families, FileContext, testing::ValuesIn(k_families),
                         [](const testing::TestParamInfo<Family>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// RWKV: the vocabulary file beside the host program holds 60 texts, the
// model 40 tokens.

constexpr uint32_t k_rwkv_tokens = 40;
constexpr uint32_t k_rwkv_texts  = 60;

class RwkvVocab : public host_test::GenerateTest, public testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        GenerateTest::SetUp();
        mkmodel::RwkvSpec s;
        s.format  = GetParam();
        s.n_vocab = k_rwkv_tokens;
        s.n_embed = 32;
        s.n_layer = 2;
        s.n_ffn   = 64;
        s.seed    = 7;
        path_     = dir_.file("model.bin");
        mkmodel::write_rwkv_model(s, path_);
        // GPT-2's first texts: the printable bytes from '!' on, so that
        // text i is the byte 33 + i
        mkmodel::write_rwkv_vocab(dir_.file("rwkv_vocab.embd"), mkmodel::gpt_vocab_texts(k_rwkv_texts));
        exe_dir_ = dir_.path() + "/";
        rwkv_vocab.clear(); // the reader appends to it: each case reads one file

        load_model_inputs in = host_test::load_inputs(path_);
        in.executable_path   = exe_dir_.c_str();
        in.debug_mode        = -1;
        Capture cap(true);
        const bool loaded = load_model(in);
        load_printed_     = cap.out() + cap.err();
        ASSERT_TRUE(loaded) << load_printed_;
    }

    hostlm_test::TempDir dir_;
    std::string          path_, exe_dir_, load_printed_;
};

TEST_P(RwkvVocab, RowsAreTheModelsTokens) {
    EXPECT_NE(load_printed_.find("\nRWKV Vocab: 60\n"), std::string::npos) << load_printed_;
    EXPECT_EQ(count_of(load_printed_, "\nWarning: the RWKV vocabulary file holds 60 texts, the model 40 "
                                      "tokens; the texts past 40 are unused.\n"),
              1u)
        << load_printed_;
    EXPECT_EQ(driver::n_vocab, (int32_t)k_rwkv_tokens);
    EXPECT_EQ(driver::logits.size(), (size_t)k_rwkv_tokens);
}

// Greedy and sampled requests draw only ids the model gives logits for,
// so every one of them succeeds.
TEST_P(RwkvVocab, DrawsStayInTheModelsTokens) {
    const struct {
        float       temperature;
        int         seed;
        const char* what;
    } cases[] = {
        {0.0f, 1, "greedy: a zero past the rows would beat negative logits"},
        {1.0f, 5, "sampled: a third of the candidates would be rows of no token"},
        {1.5f, 9, "sampled flatter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        generation_inputs g = greedy("ABC", 24, 512);
        g.temperature       = c.temperature;
        g.seed              = c.seed;
        const generation_outputs r = run(g);
        EXPECT_EQ(r.status, 1) << printed_;
        EXPECT_EQ(get_last_token_count(), 24);
        std::set<int> drawn;
        for (int id : host_test::generated_ids(3)) drawn.insert(id);
        ASSERT_FALSE(drawn.empty());
        EXPECT_LT(*drawn.rbegin(), (int)k_rwkv_tokens);
    }
}

// A prompt text the model has no token for is refused before anything is
// evaluated; a request after it runs as usual.
TEST_P(RwkvVocab, PromptPastTheModelsTokensIsRefused) {
    ASSERT_EQ(host_tokens("AN"), (std::vector<int>{32, 45}));
    const generation_outputs r = run(greedy("AN", 4, 512));
    EXPECT_EQ(r.status, 0);
    EXPECT_STREQ(r.text, "");
    EXPECT_NE(printed_.find("\nThe prompt maps to token 45, which the model's 40 tokens do not include: "
                            "the request is refused.\n"),
              std::string::npos)
        << printed_;
    EXPECT_EQ(printed_.find("Failed to predict!"), std::string::npos) << "nothing was evaluated";
    EXPECT_TRUE(has_finished());
    EXPECT_EQ(get_stream_count(), 0);

    const generation_outputs next = run(greedy("AB", 4, 512));
    EXPECT_EQ(next.status, 1) << printed_;
    EXPECT_EQ(get_last_token_count(), 4);
}

INSTANTIATE_TEST_SUITE_P(Versions, RwkvVocab, testing::Values(300, 301), [](const testing::TestParamInfo<int>& p) {
    return "Rwkv" + std::to_string(p.param);
});

} // namespace
