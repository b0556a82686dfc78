// The vocabulary loader: fields and accessors after a load, defaults, the
// special-id checks, merges, the special-token check and its messages, and
// malformed vocabularies that must fail the load cleanly.
#include "llama-fixture.h"
#include "unicode.h"
#include "vocab-fixture.h"

#include <gtest/gtest.h>

namespace {

using vocab_test::add_spm_byte_tokens;
using vocab_test::add_token;
using vocab_test::load_vocab;
using vocab_test::LoadedVocab;
using vocab_test::VocabSpec;

// The character that escape_whitespace puts in place of a space.
const char* const k_marker = "\xe2\x96\x81";

// 3 special tokens, 256 byte tokens, 4 pieces: 263 tokens.
VocabSpec small_spm() {
    // Ids follow the order of the add_token calls, and the tests below rely on them: 0 to 2 are
    // special, byte b is 3 + b, the marker is 259, "a" 260, "b" 261 and "ab" 262. Inserting a
    // token anywhere but at the end shifts these numbers.
    VocabSpec spec;
    add_token(spec, "<unk>", 0.0f, TOKEN_TYPE_UNKNOWN);
    add_token(spec, "<s>", 0.0f, TOKEN_TYPE_CONTROL);
    add_token(spec, "</s>", 0.0f, TOKEN_TYPE_CONTROL);
    add_spm_byte_tokens(spec);
    add_token(spec, k_marker, -1.0f);
    add_token(spec, "a", -2.0f);
    add_token(spec, "b", -3.0f);
    add_token(spec, "ab", -4.5f);
    return spec;
}

VocabSpec small_bpe() {
    VocabSpec spec;
    spec.model = "gpt2";
    // Adding the bytes in order makes the id of byte b equal to b, so tokens[0xC4] below is the
    // token of byte 0xC4.
    for (int b = 0; b < 256; b++) {
        add_token(spec, byte_to_bpe_text((uint8_t)b));
    }
    // U+010A is C4 8A in UTF-8. Mapped byte by byte, C4 stays U+00C4 (C3 84) and 8A becomes U+012C
    // (C4 AC). This token gets id 256.
    add_token(spec, "\xc3\x84\xc4\xac"); // U+010A byte-encoded
    spec.has_merges = true;
    // Rank 0 joins the two byte tokens into token 256, the newline id that the Merges test
    // expects. Merges appended by a test start at rank 1.
    spec.merges     = {"\xc3\x84 \xc4\xac"};
    return spec;
}

TEST(VocabLoad, SpmFieldsAndAccessors) {
    const LoadedVocab loaded = load_vocab(small_spm());
    // An empty error means the load succeeded. It must be asserted before the model pointer is
    // dereferenced.
    ASSERT_EQ(loaded.error, "");
    const llama_model& model = *loaded.model;
    const llama_vocab& vocab = model.vocab;

    EXPECT_EQ(vocab.type, VOCAB_TYPE_SPM);
    EXPECT_EQ(vocab.n_vocab(), 263u);
    EXPECT_EQ(vocab.token_to_id.size(), 263u);
    EXPECT_EQ(vocab.nl_id, 3 + 0x0A) << "the byte token <0x0A>";
    EXPECT_TRUE(vocab.merge_ranks.empty());

    EXPECT_STREQ(llama_token_get_text(&model, 262), "ab");
    // -4.5 is exact in binary, so comparing floats for equality works here.
    EXPECT_EQ(llama_token_get_score(&model, 262), -4.5f);
    EXPECT_EQ(llama_token_get_type(&model, 0), TOKEN_TYPE_UNKNOWN);
    EXPECT_EQ(llama_token_get_type(&model, 3), TOKEN_TYPE_BYTE);
    EXPECT_EQ(llama_token_bos(&model), 1);
    EXPECT_EQ(llama_token_eos(&model), 2);
    EXPECT_EQ(llama_token_nl(&model), 13);
    EXPECT_EQ(vocab.unk_id, 0);
    // -1 stands for "no such token".
    EXPECT_EQ(vocab.sep_id, -1);
    EXPECT_EQ(vocab.pad_id, -1);
    // The infill ids are fixed.
    EXPECT_EQ(llama_token_prefix(&model), 32007);
    // These ids lie far beyond the 263 tokens of this vocabulary, so a caller must not use them as
    // an index into its token list without a range check.
    EXPECT_EQ(llama_token_middle(&model), 32009);
    EXPECT_EQ(llama_token_suffix(&model), 32008);
    EXPECT_EQ(llama_token_eot(&model), 32010);

    // Unsplittable multi-character texts: exactly the 259 typed tokens.
    EXPECT_EQ(vocab.special_token_cache.size(), 259u);
    EXPECT_EQ(vocab.special_token_cache.at("</s>"), 2);
    // Texts that two other tokens can form are left out. The marker, "a" and "b" are single
    // characters and are left out too, which leaves 3 special and 256 byte tokens.
    EXPECT_EQ(vocab.special_token_cache.count("ab"), 0u) << "a + b";
    // The check succeeds because the 259 texts found by splitting are also the 259 tokens with a
    // type other than normal.
    EXPECT_NE(loaded.log.find("llm_load_vocab: special tokens definition check successful ( 259/263 ).\n"),
              std::string::npos)
        << loaded.log;
}

TEST(VocabLoad, NoScoresNoTypes) {
    VocabSpec spec = small_spm();
    add_token(spec, "xyz"); // cannot be put together from two tokens
    // With neither list given, each token falls back to score 0 and the normal type, even "<unk>"
    // and the byte tokens.
    spec.scores.clear();
    spec.types.clear();
    const LoadedVocab loaded = load_vocab(spec);
    ASSERT_EQ(loaded.error, "");
    for (const auto& t : loaded.vocab().id_to_token) {
        ASSERT_EQ(t.score, 0.0f);
        ASSERT_EQ(t.type, TOKEN_TYPE_NORMAL);
    }
    EXPECT_EQ(loaded.vocab().special_token_cache.at("xyz"), 263);
    // Splitting finds 3 + 256 + 1 = 260 texts, now including "xyz", while no token is typed as
    // special. The mismatch is only logged; the load still succeeds and the cache is filled from
    // the split.
    EXPECT_NE(loaded.log.find("llm_load_vocab: mismatch in special tokens definition ( 260/264 vs 0/264 ).\n"),
              std::string::npos)
        << loaded.log;
}

TEST(VocabLoad, SpecialIds) {
    struct Case {
        const char* model;
        uint32_t    bos;
        int32_t     expected_bos;
        bool        warned;
        const char* what;
    };
    // The id is read as a signed 32-bit number and accepted from -1 to the token count minus 1,
    // here 262. -1 is a deliberate "none", so it replaces the default without a warning. Other
    // values outside the range leave the default of the vocabulary type in place.
    const Case cases[] = {
        {"llama", 5, 5, false, "a valid id is taken"},
        {"llama", 262, 262, false, "the last id is valid"},
        {"llama", 263, 1, true, "n_vocab: warning, the SPM default stays"},
        {"llama", 0x7FFFFFFF, 1, true, "v + 1 overflows to negative: rejected"},
        {"llama", 0xFFFFFFFE, 1, true, "-2: rejected"},
        {"llama", 0xFFFFFFFF, -1, false, "0xFFFFFFFF reads as -1, none"},
        {"gpt2", 300, 11, true, "the BPE default is 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VocabSpec spec = std::string(c.model) == "gpt2" ? small_bpe() : small_spm();
        // small_bpe has 257 tokens, so six are added to give both models the same limit of 263.
        // small_spm already has 263 and is not changed.
        while (spec.tokens.size() < 263) {
            add_token(spec, "pad" + std::to_string(spec.tokens.size()));
        }
        spec.u32_keys = {{"tokenizer.ggml.bos_token_id", c.bos}};
        const LoadedVocab loaded = load_vocab(spec);
        ASSERT_EQ(loaded.error, "");
        EXPECT_EQ(loaded.vocab().bos_id, c.expected_bos);
        // The warning is built for each row, including those where it must be absent. The cast
        // prints 0xFFFFFFFE as -2, the signed value the loader reports.
        const std::string warning = format(
            "llm_load_vocab: bad special token: 'tokenizer.ggml.bos_token_id' = %d, using default id %d\n",
            (int32_t)c.bos, c.expected_bos);
        EXPECT_EQ(loaded.log.find(warning) != std::string::npos, c.warned) << loaded.log;
    }

    // Every special-id key is read the same way.
    VocabSpec spec = small_spm();
    // Four different values show whether a key ends up in the wrong field. Keys are matched as
    // text, so their spelling here must be exactly the one the loader looks up.
    spec.u32_keys = {{"tokenizer.ggml.eos_token_id", 7},
                     {"tokenizer.ggml.unknown_token_id", 8},
                     {"tokenizer.ggml.seperator_token_id", 9},
                     {"tokenizer.ggml.padding_token_id", 10}};
    const LoadedVocab loaded = load_vocab(spec);
    ASSERT_EQ(loaded.error, "");
    EXPECT_EQ(loaded.vocab().eos_id, 7);
    EXPECT_EQ(loaded.vocab().unk_id, 8);
    EXPECT_EQ(loaded.vocab().sep_id, 9);
    EXPECT_EQ(loaded.vocab().pad_id, 10);
}

TEST(VocabLoad, DefaultIdOutsideASmallVocabularyBecomesNone) {
    // One token: the SPM defaults BOS 1 and EOS 2 name no token. Such ids
    // must never reach the model or index the token list.
    VocabSpec spec;
    // This one token cannot be dropped: an SPM load needs the newline byte token and fails without
    // it.
    add_token(spec, "<0x0A>", 0.0f, TOKEN_TYPE_BYTE);
    const LoadedVocab loaded = load_vocab(spec);
    ASSERT_EQ(loaded.error, "");
    EXPECT_EQ(loaded.vocab().bos_id, -1);
    EXPECT_EQ(loaded.vocab().eos_id, -1);
    EXPECT_EQ(loaded.vocab().unk_id, 0) << "valid";
    EXPECT_NE(loaded.log.find("llm_load_vocab: special token 'tokenizer.ggml.bos_token_id' = 1 is "
                              "outside the vocabulary of 1 tokens, using none\n"),
              std::string::npos)
        << loaded.log;
    // Even with BOS requested, an id of -1 must add nothing, so empty text gives an empty result.
    EXPECT_TRUE(vocab_test::tokenize(*loaded.model, "", true, false).empty()) << "no BOS added";
}

TEST(VocabLoad, Merges) {
    VocabSpec spec = small_bpe();
    // The rank is the position in the list, counted from the one merge small_bpe already has. The
    // search for the space starts at index 1, which splits " ab c" at index 3 into " ab" and "c",
    // and "p  q" at index 1 into "p" and " q".
    spec.merges.insert(spec.merges.end(), {
        "x y z", // rank 1: split at the first space
        " ab c", // rank 2: a leading space is not a split point
        "nospace", // rank 3: no split point: empty texts
        "x y z", // rank 4: repeated: rank 1 stays
        "p  q", // rank 5: right text starts with the second space
    });
    const LoadedVocab loaded = load_vocab(spec);
    ASSERT_EQ(loaded.error, "");
    const auto& ranks = loaded.vocab().merge_ranks;
    // Six merges with one repeated leave five entries. The repeated one still uses up rank 4, so
    // "p  q" has rank 5.
    EXPECT_EQ(ranks.size(), 5u);
    EXPECT_EQ(ranks.at({"x", "y z"}), 1);
    EXPECT_EQ(ranks.at({" ab", "c"}), 2);
    EXPECT_EQ(ranks.at({"", ""}), 3);
    EXPECT_EQ(ranks.at({"p", " q"}), 5);
    EXPECT_EQ(loaded.vocab().type, VOCAB_TYPE_BPE);
    EXPECT_EQ(loaded.vocab().bos_id, 11);
    EXPECT_EQ(loaded.vocab().eos_id, 11);
    EXPECT_EQ(loaded.vocab().unk_id, -1);
    // The newline is tokenized with the merges, so rank 0 has to be loaded before this id is
    // looked up.
    EXPECT_EQ(loaded.vocab().nl_id, 256);
}

TEST(VocabLoad, RepeatedTextsKeepTheLaterId) {
    VocabSpec spec = small_spm();
    add_token(spec, "ab", -9.0f);
    // The assertion message goes to stderr and not to loaded.log. The captured text is fetched
    // before the first ASSERT, which could otherwise leave the test with the capture still
    // running.
    testing::internal::CaptureStderr();
    const LoadedVocab loaded = load_vocab(spec);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(loaded.error, "");
    EXPECT_EQ(loaded.vocab().n_vocab(), 264u);
    // One entry fewer than the token list: id 262 keeps its text "ab", but a lookup by text now
    // leads to 263.
    EXPECT_EQ(loaded.vocab().token_to_id.size(), 263u);
    EXPECT_EQ(loaded.vocab().token_to_id.at("ab"), 263);
    // This assertion only reports the size mismatch and lets the load go on.
    EXPECT_NE(err.find("GGML_ASSERT_CONTINUE: "), std::string::npos) << err;
    EXPECT_NE(err.find(": vocab.id_to_token.size() == vocab.token_to_id.size()\n"),
              std::string::npos)
        << err;
}

TEST(VocabLoad, UnknownTokenizerName) {
    VocabSpec spec = small_spm();
    spec.model     = "sentencepiece";
    // Without id keys, the five ids compared at the end are the SPM defaults.
    spec.u32_keys  = {};
    const LoadedVocab loaded = load_vocab(spec);
    ASSERT_EQ(loaded.error, "");
    // The first message has no newline of its own, so both are searched as one run of text.
    EXPECT_NE(loaded.log.find("llm_load_vocab: unknown tokenizer: 'sentencepiece'"
                              "llm_load_vocab: using default tokenizer: 'llama'"),
              std::string::npos)
        << loaded.log;
    const llama_vocab& v = loaded.vocab();
    EXPECT_EQ(v.type, VOCAB_TYPE_SPM);
    EXPECT_EQ(std::vector<int>({v.bos_id, v.eos_id, v.unk_id, v.sep_id, v.pad_id}),
              std::vector<int>({1, 2, 0, -1, -1}));
}

TEST(VocabLoad, TokenTypesOfEitherSignednessAndUnknownValues) {
    VocabSpec spec = small_spm();
    // The same values are stored again as unsigned, to show that the loader accepts both element
    // types.
    std::vector<uint32_t> types(spec.types.begin(), spec.types.end());
    types.back() = 99; // no such type
    // The vector is captured by value because the edit runs later, inside load_vocab, and must own
    // its data.
    spec.edit = [types](gguf_context* ctx) {
        gguf_set_arr_data(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_UINT32, types.data(),
                          (int)types.size());
    };
    const LoadedVocab loaded = load_vocab(spec);
    ASSERT_EQ(loaded.error, "");
    EXPECT_EQ(loaded.vocab().id_to_token[3].type, TOKEN_TYPE_BYTE);
    // An unknown value does not fail the load and does not turn into the normal type.
    EXPECT_EQ(loaded.vocab().id_to_token[262].type, TOKEN_TYPE_UNDEFINED) << "99 is not normal";
}

// A corrupt or hostile vocabulary fails the load with a message; nothing is
// read past an array.
TEST(VocabLoad, MalformedFilesFailCleanly) {
    // change breaks one thing in a valid spec. error is the complete message and is compared
    // exactly, including the newline that some messages end with.
    struct Case {
        const char*                        what;
        std::function<void(VocabSpec&)>    change;
        std::string                        error;
    };
    const std::vector<float> three_scores = {0.0f, 0.0f, 0.0f};
    // Rows change either the spec's own fields or, through edit, the stored key, which allows
    // types that VocabSpec cannot express. In the newline rows, "<0x0a>" shows that byte token
    // names are case-sensitive; for BPE the merge is cleared as well, because joining the two
    // bytes would still reach token 256 without needing the token of 0xC4.
    const Case cases[] = {
        {"no token list", [](VocabSpec& s) { s.omit_keys = {"tokenizer.ggml.tokens"}; },
         "cannot find tokenizer vocab in model file\n"},
        {"no tokenizer model", [](VocabSpec& s) { s.omit_keys = {"tokenizer.ggml.model"}; },
         "key not found in model: tokenizer.ggml.model"},
        {"tokenizer model not a string",
         [](VocabSpec& s) { s.edit = [](gguf_context* c) { gguf_set_val_u32(c, "tokenizer.ggml.model", 1); }; },
         "key tokenizer.ggml.model has wrong type: u32"},
        {"gpt2 without merges", [](VocabSpec& s) { s = small_bpe(); s.has_merges = false; },
         "cannot find tokenizer merges in model file\n"},
        {"token list not an array",
         [](VocabSpec& s) { s.edit = [](gguf_context* c) { gguf_set_val_str(c, "tokenizer.ggml.tokens", "a"); }; },
         "key tokenizer.ggml.tokens has wrong type: str (expected an array of str)"},
        {"token list of integers",
         [](VocabSpec& s) {
             s.edit = [](gguf_context* c) {
                 const int32_t v[2] = {1, 2};
                 gguf_set_arr_data(c, "tokenizer.ggml.tokens", GGUF_TYPE_INT32, v, 2);
             };
         },
         "key tokenizer.ggml.tokens has elements of type i32 (expected str)"},
        {"scores shorter than the tokens",
         [three_scores](VocabSpec& s) {
             // The inner lambda needs its own copy of the scores, as it runs after the outer one
             // has returned.
             s.edit = [three_scores](gguf_context* c) {
                 gguf_set_arr_data(c, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, three_scores.data(), 3);
             };
         },
         "key tokenizer.ggml.scores has 3 elements, fewer than the 263 tokens"},
        {"scores of integers",
         [](VocabSpec& s) {
             // One element per token, so the failure comes from the element type and not from a
             // short array. The vector is built here because the inner lambda has no access to the
             // token count.
             std::vector<int32_t> v(s.tokens.size(), 0);
             s.edit = [v](gguf_context* c) {
                 gguf_set_arr_data(c, "tokenizer.ggml.scores", GGUF_TYPE_INT32, v.data(), (int)v.size());
             };
         },
         "key tokenizer.ggml.scores has elements of type i32 (expected f32)"},
        {"scores not an array",
         [](VocabSpec& s) { s.edit = [](gguf_context* c) { gguf_set_val_f32(c, "tokenizer.ggml.scores", 1.0f); }; },
         "key tokenizer.ggml.scores has wrong type: f32 (expected an array of f32)"},
        {"types shorter than the tokens", [](VocabSpec& s) { s.types.resize(262); },
         "key tokenizer.ggml.token_type has 262 elements, fewer than the 263 tokens"},
        {"types of floats",
         [](VocabSpec& s) {
             // Full length again, to leave the element type as the only error.
             std::vector<float> v(s.tokens.size(), 1.0f);
             s.edit = [v](gguf_context* c) {
                 gguf_set_arr_data(c, "tokenizer.ggml.token_type", GGUF_TYPE_FLOAT32, v.data(), (int)v.size());
             };
         },
         "key tokenizer.ggml.token_type has elements of type f32 (expected i32)"},
        {"merges of integers",
         [](VocabSpec& s) {
             // Must come before edit is set: the assignment replaces the whole spec and would
             // discard an edit made earlier.
             s = small_bpe();
             s.edit = [](gguf_context* c) {
                 const int32_t v[1] = {1};
                 gguf_set_arr_data(c, "tokenizer.ggml.merges", GGUF_TYPE_INT32, v, 1);
             };
         },
         "key tokenizer.ggml.merges has elements of type i32 (expected str)"},
        {"special id of the wrong type",
         [](VocabSpec& s) { s.edit = [](gguf_context* c) { gguf_set_val_i32(c, "tokenizer.ggml.eos_token_id", 2); }; },
         "key tokenizer.ggml.eos_token_id has wrong type: i32"},
        {"SPM without the newline byte token",
         [](VocabSpec& s) { s.tokens[3 + 0x0A] = "<0x0a>"; },
         "byte 0x0A has no token in the vocabulary"},
        {"no tokens at all",
         [](VocabSpec& s) { s.tokens.clear(); s.scores.clear(); s.types.clear(); },
         "byte 0x0A has no token in the vocabulary"},
        {"token text not UTF-8", [](VocabSpec& s) { s.tokens[260] = "a\xc3"; }, "invalid character"},
        {"merge text not UTF-8",
         [](VocabSpec& s) { s = small_bpe(); s.merges.push_back("\xff \x41"); }, "invalid string"},
        {"BPE without the tokens of the newline",
         [](VocabSpec& s) { s = small_bpe(); s.merges.clear(); s.tokens[0xC4] = "zz"; },
         "ERROR: byte not found in vocab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from a new valid spec, so a change cannot leak into the next one. Rows
        // about merges replace it with small_bpe.
        VocabSpec spec = small_spm();
        c.change(spec);
        const LoadedVocab loaded = load_vocab(spec);
        // The model is not touched here, since after a failed load there is nothing to inspect but
        // the message.
        EXPECT_EQ(loaded.error, c.error);
    }
}

} // namespace
