// Name tables, key and tensor-name formatters, format and the logger.
#include "llama-fixture.h"

#include <set>

namespace {

// Each row builds the formatter for one architecture and calls it with one key, so the
// architecture and the key vary independently. The expected texts are the full GGUF keys.
TEST(Names, KeyTexts) {
    struct Row {
        llm_arch    arch;
        llm_kv      kv;
        const char* want;
    } rows[] = {
        // the architecture name fills "%s"
        {LLM_ARCH_LLAMA, LLM_KV_ATTENTION_HEAD_COUNT_KV, "llama.attention.head_count_kv"},
        {LLM_ARCH_BLOOM, LLM_KV_ROPE_SCALING_FACTOR, "bloom.rope.scaling.factor"},
        {LLM_ARCH_STARCODER, LLM_KV_CONTEXT_LENGTH, "starcoder.context_length"},
        {LLM_ARCH_MPT, LLM_KV_ATTENTION_MAX_ALIBI_BIAS, "mpt.attention.max_alibi_bias"},
        {LLM_ARCH_FALCON, LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH,
         "falcon.rope.scaling.original_context_length"},
        // keys without "%s" come back unchanged
        {LLM_ARCH_REFACT, LLM_KV_GENERAL_ARCHITECTURE, "general.architecture"},
        {LLM_ARCH_LLAMA, LLM_KV_TOKENIZER_GGML_SEPERATOR_TOKEN_ID, "tokenizer.ggml.seperator_token_id"},
        {LLM_ARCH_GPT2, LLM_KV_GENERAL_SOURCE_HUGGINGFACE_REPOSITORY,
         "general.source.huggingface.repository"},
        // the unknown architecture has no name: a leading dot remains
        {LLM_ARCH_UNKNOWN, LLM_KV_CONTEXT_LENGTH, ".context_length"},
        {LLM_ARCH_UNKNOWN, LLM_KV_GENERAL_ARCHITECTURE, "general.architecture"},
    };
    for (const Row& r : rows) EXPECT_EQ(LLM_KV(r.arch)(r.kv), r.want);

    // "general.name" is the same for every architecture
    for (int a = 0; a <= LLM_ARCH_UNKNOWN; ++a) {
        // The loop bound is inclusive, so the unknown architecture is covered too. This key has no
        // "%s", so the architecture's name must leave no trace in it.
        EXPECT_EQ(LLM_KV((llm_arch)a)(LLM_KV_GENERAL_NAME), "general.name");
    }
    // 41 keys, every enumerator has a text, texts are distinct
    EXPECT_EQ(LLM_KV_NAMES.size(), 41u);
    std::set<std::string> texts;
    // This relies on the enumerators running from 0 without gaps, with LLM_KV_TOKENIZER_RWKV_WORLD
    // last. A value without a text makes at() throw and fails the test. A new key placed after
    // that one needs this bound moved as well as the counts.
    for (int k = 0; k <= LLM_KV_TOKENIZER_RWKV_WORLD; ++k) texts.insert(LLM_KV_NAMES.at((llm_kv)k));
    // The set drops duplicates: two keys sharing one text would leave 40 entries here while the
    // table still held 41.
    EXPECT_EQ(texts.size(), 41u);
}

TEST(Names, TensorNames) {
    struct Row {
        llm_arch    arch;
        llm_tensor  kind;
        const char* suffix;
        int         bid; // -1: the two-argument form
        const char* want;
    } rows[] = {
        {LLM_ARCH_LLAMA, LLM_TENSOR_ATTN_Q, "weight", 3, "blk.3.attn_q.weight"},
        {LLM_ARCH_LLAMA, LLM_TENSOR_ATTN_NORM, "weight", 12, "blk.12.attn_norm.weight"},
        {LLM_ARCH_LLAMA, LLM_TENSOR_OUTPUT, "weight", -1, "output.weight"},
        {LLM_ARCH_BLOOM, LLM_TENSOR_TOKEN_EMBD_NORM, "bias", -1, "token_embd_norm.bias"},
        {LLM_ARCH_STARCODER, LLM_TENSOR_POSITION_EMBD, "weight", -1, "position_embd.weight"},
        {LLM_ARCH_PERSIMMON, LLM_TENSOR_ATTN_K_NORM, "bias", 0, "blk.0.attn_k_norm.bias"},
        {LLM_ARCH_FALCON, LLM_TENSOR_ATTN_NORM_2, "weight", 59, "blk.59.attn_norm_2.weight"},
        // a pattern without "%d" ignores the index
        {LLM_ARCH_MPT, LLM_TENSOR_TOKEN_EMBD, "weight", 7, "token_embd.weight"},
        // the two-argument form does not fill a per-layer pattern
        {LLM_ARCH_LLAMA, LLM_TENSOR_FFN_UP, "weight", -1, "blk.%d.ffn_up.weight"},
        // every architecture, unknown included, has the token embedding
        {LLM_ARCH_UNKNOWN, LLM_TENSOR_TOKEN_EMBD, "weight", -1, "token_embd.weight"},
    };
    for (const Row& r : rows) {
        const LLM_TN tn(r.arch);
        // A negative index selects the overload without a layer number. With index 3 the pattern
        // "blk.%d.attn_q" becomes "blk.3.attn_q", and the suffix follows after a dot.
        EXPECT_EQ(r.bid < 0 ? tn(r.kind, r.suffix) : tn(r.kind, r.suffix, r.bid), r.want);
    }

    // kinds an architecture lacks fail with the checked lookup's error
    try {
        (void)LLM_TN(LLM_ARCH_GPTJ)(LLM_TENSOR_OUTPUT, "weight");
        // Reached only if the lookup returns; without it a lookup that stopped throwing would pass
        // unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& e) {
        // "map::at" is the message of libstdc++; another standard library may word it differently.
        EXPECT_STREQ(e.what(), "map::at");
    }
    // The form with a layer index must fail the same way: this architecture has a table, but no
    // entry for the combined QKV kind.
    EXPECT_THROW((void)LLM_TN(LLM_ARCH_LLAMA)(LLM_TENSOR_ATTN_QKV, "weight", 0), std::out_of_range);
}

TEST(Names, KindsPerArchitecture) {
    struct Row {
        llm_arch arch;
        size_t   kinds;
    } rows[] = {
        {LLM_ARCH_LLAMA, 14},   {LLM_ARCH_BAICHUAN, 14}, {LLM_ARCH_PERSIMMON, 12},
        {LLM_ARCH_REFACT, 12},  {LLM_ARCH_STARCODER, 10}, {LLM_ARCH_BLOOM, 10},
        {LLM_ARCH_FALCON, 9},   {LLM_ARCH_GPTNEOX, 9},   {LLM_ARCH_MPT, 9},
        {LLM_ARCH_GPT2, 1},     {LLM_ARCH_GPTJ, 1},      {LLM_ARCH_UNKNOWN, 1},
    };
    // The 11 named architectures plus the unknown one, which has its own entry holding just the
    // token embedding.
    EXPECT_EQ(LLM_TENSOR_NAMES.size(), 12u);
    for (const Row& r : rows) {
        EXPECT_EQ(LLM_TENSOR_NAMES.at(r.arch).size(), r.kinds) << llm_arch_to_name(r.arch);
    }
    // a kind has one pattern in every architecture that has it
    std::map<llm_tensor, std::string> seen;
    for (const auto& arch : LLM_TENSOR_NAMES) {
        for (const auto& kind : arch.second) {
            // emplace keeps an existing entry and returns an iterator to it. The first
            // architecture with a kind therefore sets the pattern, and each later one is compared
            // with that.
            auto it = seen.emplace(kind.first, kind.second).first;
            EXPECT_EQ(it->second, kind.second) << "kind " << kind.first;
        }
    }
    // Counts the kinds used by at least one architecture; a kind that no architecture lists would
    // not show up here.
    EXPECT_EQ(seen.size(), 20u);
}

// The test-model writer names its tensors on its own: every name it writes
// must be one the runtime's table makes for that architecture.
TEST(Names, WriterTensorsAreInTheTable) {
    for (const auto& arch : LLM_ARCH_NAMES) {
        mkmodel::ModelSpec spec;
        spec.arch               = arch.second;
        // Turns on falcon's optional second attention norm, so that its names are checked as well.
        spec.falcon_attn_norm_2 = true;
        std::set<std::string> known;
        const LLM_TN tn(arch.first);
        for (const auto& kind : LLM_TENSOR_NAMES.at(arch.first)) {
            for (const char* suffix : {"weight", "bias"}) {
                // This form gives the names of tensors outside the layers. For per-layer patterns
                // it leaves "%d" in place, which only adds an unused entry to the set.
                known.insert(tn(kind.first, suffix));
                // Patterns without "%d" give the same name for every layer, and the set absorbs
                // the repeats.
                for (uint32_t b = 0; b < spec.n_layer; ++b) known.insert(tn(kind.first, suffix, (int)b));
            }
        }
        // The check runs one way: a name the table can make but the writer never writes is not
        // reported.
        for (const mkmodel::TensorSpec& t : mkmodel::model_tensors(spec)) {
            EXPECT_TRUE(known.count(t.name)) << arch.second << ": " << t.name;
        }
    }
}

TEST(Names, Architectures) {
    struct Row {
        const char* name;
        llm_arch    arch;
    } rows[] = {
        {"llama", LLM_ARCH_LLAMA},       {"falcon", LLM_ARCH_FALCON},
        {"baichuan", LLM_ARCH_BAICHUAN}, {"gpt2", LLM_ARCH_GPT2},
        {"gptj", LLM_ARCH_GPTJ},         {"gptneox", LLM_ARCH_GPTNEOX},
        {"mpt", LLM_ARCH_MPT},           {"starcoder", LLM_ARCH_STARCODER},
        {"persimmon", LLM_ARCH_PERSIMMON}, {"refact", LLM_ARCH_REFACT},
        {"bloom", LLM_ARCH_BLOOM},
        {"LLaMA", LLM_ARCH_UNKNOWN},  // case-sensitive
        {"", LLM_ARCH_UNKNOWN},       // empty
        {"llama ", LLM_ARCH_UNKNOWN}, // exact, not a prefix
        {"unknown", LLM_ARCH_UNKNOWN},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(llm_arch_from_name(r.name), r.arch) << "'" << r.name << "'";
        // Several names fall back to the unknown architecture, so only known ones can be turned
        // back into the name they came from.
        if (r.arch != LLM_ARCH_UNKNOWN) {
            EXPECT_EQ(llm_arch_to_name(r.arch), r.name);
        }
    }
    EXPECT_EQ(LLM_ARCH_NAMES.size(), 11u);
    // The name function does return a word for the unknown architecture, unlike the key formatter,
    // which puts nothing before the dot.
    EXPECT_EQ(llm_arch_to_name(LLM_ARCH_UNKNOWN), "unknown");
}

TEST(Names, RopeScalingTypes) {
    struct Row {
        const char* name;
        int         type;
    } rows[] = {
        {"none", LLAMA_ROPE_SCALING_NONE},
        {"linear", LLAMA_ROPE_SCALING_LINEAR},
        {"yarn", LLAMA_ROPE_SCALING_YARN},
        {"YaRN", LLAMA_ROPE_SCALING_UNSPECIFIED}, // case-sensitive
        {"", LLAMA_ROPE_SCALING_UNSPECIFIED},
        {"dynamic", LLAMA_ROPE_SCALING_UNSPECIFIED},
    };
    for (const Row& r : rows) EXPECT_EQ(llama_rope_scaling_type_from_name(r.name), r.type) << r.name;
    EXPECT_STREQ(LLAMA_ROPE_SCALING_TYPES.at(LLAMA_ROPE_SCALING_YARN), "yarn");
    // Unspecified is only the result for an unmatched name. It has no text of its own, so at()
    // with it would throw.
    EXPECT_EQ(LLAMA_ROPE_SCALING_TYPES.count(LLAMA_ROPE_SCALING_UNSPECIFIED), 0u);
}

TEST(Format, WholeTexts) {
    EXPECT_EQ(format("%s: %d of %u", "blk", -3, 7u), "blk: -3 of 7");
    EXPECT_EQ(format("%s", ""), "");
    // no length limit: a long result comes back whole
    const std::string long_text(300, 'x');
    EXPECT_EQ(format("<%s>", long_text.c_str()), "<" + long_text + ">");
    const std::string huge(100000, 'y');
    EXPECT_EQ(format("%s", huge.c_str()).size(), huge.size());
}

TEST(Log, MessagesArriveWholeAtTheirLevel) {
    llama_test::LogCapture log;
    // lengths around the 128-byte stack buffer
    for (size_t n : {0u, 1u, 126u, 127u, 128u, 129u, 4000u}) {
        const std::string text(n, 'm');
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s", text.c_str());
        // Stops the test before back() is called on an empty vector. The first length is 0, so
        // even an empty message must be delivered.
        ASSERT_FALSE(log.messages.empty());
        // Neighbouring lengths differ, so a lost message would show up as the previous text. With
        // the terminator, 127 characters just fill 128 bytes and 128 no longer fit.
        EXPECT_EQ(log.messages.back().second, text) << n;
        EXPECT_EQ(log.messages.back().first, LLAMA_LOG_LEVEL_ERROR);
    }
    llama_log_info("%s: %d\n", "info", 4);
    EXPECT_EQ(log.messages.back().first, LLAMA_LOG_LEVEL_INFO);
    EXPECT_EQ(log.messages.back().second, "info: 4\n");
    llama_log_warn("%s", "warn");
    EXPECT_EQ(log.messages.back().first, LLAMA_LOG_LEVEL_WARN);
    // Seven lengths plus one info and one warning: a message delivered in pieces would raise the
    // count.
    EXPECT_EQ(log.messages.size(), 9u);
}

TEST(Log, DefaultWritesToStandardError) {
    int marker = 0;
    // a null callback restores the default, whatever the user data
    llama_log_set(nullptr, &marker);
    testing::internal::CaptureStderr();
    llama_log_info("to stderr %d\n", 1);
    // Longer than 128 bytes, so the default output is also tested with a message that a buffer of
    // that size cannot hold.
    const std::string long_text(200, 'z');
    llama_log_warn("%s\n", long_text.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr 1\n" + long_text + "\n");
    // Clears the user data as well, so the logger does not keep the address of a local variable
    // after the test returns.
    llama_log_set(nullptr, nullptr);
}

} // namespace
