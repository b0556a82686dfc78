// The v2 tokenizers: the merge form with its byte + 3 fallback on the
// LLaMA-2 vocabulary, and the longest-match cover over hand-made entries.
#include "llama_v2-impl.h"
#include "legacy-writer.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ids = std::vector<llama_v2_vocab::id>;

// The LLaMA-2 vocabulary as a "ggmf" file reads it, read once.
const llama_v2_vocab& llama2_vocab() {
    static const std::unique_ptr<llama_v2_model_loader> ml = [] {
        hostlm_test::TempDir dir;
        mkmodel::LlamaFileSpec spec;
        spec.format = 2;
        spec.vocab  = mkmodel::LegacyVocab::Llama2;
        mkmodel::write_llama_file(spec, dir.file("llama2.bin"));
        testing::internal::CaptureStderr();
        std::unique_ptr<llama_v2_model_loader> loader(
            new llama_v2_model_loader(dir.file("llama2.bin"), false, true));
        testing::internal::GetCapturedStderr();
        return loader;
    }();
    return ml->file_loaders.at(0)->vocab;
}

ids merge(const llama_v2_vocab& vocab, const std::string& text) {
    ids out;
    llama_v2_tokenizer(vocab).tokenize(text, out);
    return out;
}

// A vocabulary of these entries at these ids, the rest empty.
llama_v2_vocab vocab_of(const std::vector<std::pair<std::string, int>>& entries) {
    llama_v2_vocab v;
    v.id_to_token.resize(32);
    for (const auto& e : entries) {
        v.id_to_token.at(e.second).text = e.first;
        v.token_to_id[e.first]          = e.second;
    }
    return v;
}

TEST(LlamaV2Tokenizer, MergeForm) {
    const llama_v2_vocab& v = llama2_vocab();
    EXPECT_EQ(merge(v, " Hello world"), (ids{15043, 3186})) << "the v3 runtime's ids";
    // a byte outside the vocabulary is its value + 3, without a lookup
    EXPECT_EQ(merge(v, "\x80"), (ids{131}));
    EXPECT_EQ(merge(v, std::string(1, '\0')), (ids{3}));
    EXPECT_EQ(merge(v, "\xff"), (ids{258}));
    EXPECT_EQ(merge(v, ""), (ids{}));

    // the fallback ignores what the vocabulary holds at byte + 3
    const llama_v2_vocab small = vocab_of({{"a", 5}});
    EXPECT_EQ(merge(small, "ab"), (ids{5, 'b' + 3}));
}

TEST(LlamaV2Tokenizer, LongestMatch) {
    const llama_v2_vocab v = vocab_of({{"a", 5}, {"b", 6}, {"ab", 7}, {"c", 8}});
    const struct {
        const char* text;
        bool        add_bos;
        ids         want;
        bool        gap;
    } cases[] = {
        {"ab", false, {7}, false},          // 2*2 beats 1 + 1
        {"ab", true, {1, 7}, false},        // bos first
        {"abc", false, {7, 8}, false},      // a cover of several entries
        {"", false, {}, false},             // nothing to cover
        {"", true, {1}, false},             // bos alone, unlike the merge form
        {"axb", false, {6}, true},          // 'x' is no entry: only the ids after it
        {"axb", true, {1, 6}, true},        // and bos still first
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        const ids got = legacy_llama_v2_tokenize(v, c.text, c.add_bos);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.want) << c.text << " " << c.add_bos;
        EXPECT_EQ(out, c.gap ? "failed to tokenize string!\n" : "") << c.text;
    }
}

TEST(LlamaV2Tokenizer, LongestMatchUsesAtMost18Bytes) {
    llama_v2_vocab v;
    v.id_to_token.resize(32);
    for (int n = 1; n <= 19; ++n) {
        v.id_to_token[n + 2].text        = std::string(n, 'z');
        v.token_to_id[std::string(n, 'z')] = n + 2;
    }
    // 19 letters: the 19-letter entry is never looked up; of the two covers
    // 1 + 18 and 18 + 1 the earlier start of the last entry wins
    EXPECT_EQ(legacy_llama_v2_tokenize(v, std::string(19, 'z'), false), (ids{1 + 2, 18 + 2}));
}

TEST(LlamaV2Tokenizer, LongestMatchOnTheTrainedModel) {
    // the shipped model as a "ggml" file: its prompt reads as its README says
    hostlm_test::TempDir dir;
    mkmodel::LlamaFileSpec spec;
    spec.format    = 1;
    spec.from_gguf = std::string(HOSTLM_SOURCE_DIR) + "/models/tiny-licenses-f32.gguf";
    mkmodel::write_llama_file(spec, dir.file("tiny.bin"));
    testing::internal::CaptureStderr();
    llama_v2_model_loader ml(dir.file("tiny.bin"), false, true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(legacy_llama_v2_tokenize(ml.file_loaders.at(0)->vocab, " You may", true), (ids{1, 395, 396}));
}

} // namespace
