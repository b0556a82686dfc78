// The test-model writer: tensor lists per architecture, files read back by
// the GGUF reader, seeded weights, the synthetic vocabularies and the edits
// that make failure fixtures.
#include "model-writer.h"
#include "support/support.h"

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

using hostlm_test::TempDir;
using mkmodel::ModelSpec;

namespace {

// Owns both halves of a file read back. Tensors and key values found through it point into these
// contexts, so they must not be used after the Read is gone.
struct Read {
    gguf_context* gguf = nullptr;
    ggml_context* data = nullptr;
    ~Read() {
        // Either pointer is still null if the file could not be opened.
        if (gguf) gguf_free(gguf);
        if (data) ggml_free(data);
    }
};

std::unique_ptr<Read> read_back(const std::string& path) {
    std::unique_ptr<Read> r(new Read);
    // The false is no_alloc: tensor data is loaded along with the metadata, into a ggml context
    // whose address the reader stores in r->data. With true, the tests could not look at any
    // weights.
    gguf_read_params params = {false, &r->data};
    r->gguf = gguf_init_from_file(path.c_str(), params);
    // ASSERT_NE cannot be used in a function that returns a value, so a failure is recorded and
    // the Read is still returned. Its gguf may then be null, which is why a caller asserts on it
    // before going on.
    EXPECT_NE(r->gguf, nullptr) << path;
    return r;
}

// Returns the message of the exception write_model throws, or an empty string when the write
// succeeds; an expected error therefore also fails the test if nothing is thrown.
std::string error_of(const ModelSpec& spec, const std::string& path) {
    try {
        mkmodel::write_model(spec, path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Checks count, first name and last name of each architecture's list. The last name pins the order
// within a layer, which the count alone would not.
TEST(ModelWriter, TensorLists) {
    struct Row {
        const char* arch;
        size_t      model_level;
        size_t      per_layer;
        const char* last; // the last tensor of a 2-layer model
    } rows[] = {
        {"llama", 3, 9, "blk.1.ffn_up.weight"},
        {"baichuan", 3, 9, "blk.1.ffn_up.weight"},
        {"refact", 3, 9, "blk.1.ffn_up.weight"},
        {"falcon", 4, 6, "blk.1.ffn_up.weight"},
        {"starcoder", 5, 12, "blk.1.ffn_up.bias"},
        {"bloom", 6, 12, "blk.1.ffn_up.bias"},
        {"persimmon", 4, 16, "blk.1.attn_k_norm.bias"},
        {"mpt", 3, 6, "blk.1.ffn_up.weight"},
        {"gpt2", 1, 0, "token_embd.weight"},
        {"gptj", 1, 0, "token_embd.weight"},
        {"gptneox", 1, 0, "token_embd.weight"},
    };
    for (const Row& r : rows) {
        ModelSpec spec;
        spec.arch = r.arch;
        const auto list = mkmodel::model_tensors(spec);
        // The default spec has two layers: llama gives 3 + 2 * 9 = 21 tensors and persimmon 4 + 2
        // * 16 = 36. The rows with 1 and 0 have the token embedding alone, so their first and last
        // names are the same.
        EXPECT_EQ(list.size(), r.model_level + 2 * r.per_layer) << r.arch;
        EXPECT_EQ(list.back().name, r.last) << r.arch;
        EXPECT_EQ(list.front().name, "token_embd.weight");
    }
    // falcon's optional second norm adds two tensors per layer
    ModelSpec falcon;
    falcon.arch               = "falcon";
    falcon.falcon_attn_norm_2 = true;
    // 4 + 2 * 8 = 20, against 16 without the second norm.
    EXPECT_EQ(mkmodel::model_tensors(falcon).size(), 4u + 2 * 8);
}

TEST(ModelWriter, Shapes) {
    ModelSpec spec;
    spec.arch      = "starcoder";
    spec.n_embd    = 64;
    spec.n_head    = 8;
    spec.n_head_kv = 2; // n_embd_gqa = 64 / (8 / 2) = 16
    spec.n_ff      = 96;
    spec.n_ctx     = 40;
    spec.n_vocab   = 300;
    std::map<std::string, std::vector<int64_t>> shapes;
    // Looking up a name that is not in the map yields an empty shape, so a missing tensor shows up
    // as a failed comparison and not as a crash.
    for (const auto& t : mkmodel::model_tensors(spec)) shapes[t.name] = t.shape;
    // Shapes follow ggml's order, row length first: 64 values for each of 300 tokens.
    EXPECT_EQ(shapes["token_embd.weight"], (std::vector<int64_t>{64, 300}));
    EXPECT_EQ(shapes["position_embd.weight"], (std::vector<int64_t>{64, 40}));
    EXPECT_EQ(shapes["output.weight"], (std::vector<int64_t>{64, 300}));
    // Queries keep the full width while keys and values have the grouped one: 64 + 16 + 16 = 96.
    // That n_ff is 96 too is a coincidence of this spec.
    EXPECT_EQ(shapes["blk.0.attn_qkv.weight"], (std::vector<int64_t>{64, 96}));
    EXPECT_EQ(shapes["blk.0.attn_qkv.bias"], (std::vector<int64_t>{96}));
    EXPECT_EQ(shapes["blk.1.ffn_down.weight"], (std::vector<int64_t>{96, 64}));
    EXPECT_EQ(shapes["blk.1.ffn_up.bias"], (std::vector<int64_t>{96}));

    spec.arch = "llama";
    // Without this, starcoder names that llama lacks would stay in the map and hide a missing
    // tensor.
    shapes.clear();
    for (const auto& t : mkmodel::model_tensors(spec)) shapes[t.name] = t.shape;
    // Keys alone have the grouped width of 16, since llama keeps the three projections apart.
    EXPECT_EQ(shapes["blk.0.attn_k.weight"], (std::vector<int64_t>{64, 16}));
    EXPECT_EQ(shapes["blk.0.ffn_gate.weight"], (std::vector<int64_t>{64, 96}));
}

TEST(ModelWriter, FileReadsBack) {
    TempDir dir;
    ModelSpec spec;
    spec.wtype = GGML_TYPE_F16;
    const std::string path = dir.file("m.gguf");
    mkmodel::write_model(spec, path);
    auto r = read_back(path);
    ASSERT_NE(r->gguf, nullptr);
    gguf_context* g = r->gguf;
    EXPECT_EQ(gguf_get_version(g), 3u);
    EXPECT_STREQ(gguf_get_val_str(g, gguf_find_key(g, "general.architecture")), "llama");
    // 1 is the GGUF file type for mostly F16, and here it has to follow from wtype.
    EXPECT_EQ(gguf_get_val_u32(g, gguf_find_key(g, "general.file_type")), 1u);
    EXPECT_EQ(gguf_get_val_u32(g, gguf_find_key(g, "llama.block_count")), 2u);
    EXPECT_EQ(gguf_get_val_f32(g, gguf_find_key(g, "llama.attention.layer_norm_rms_epsilon")), 1e-5f);
    // A negative index means the key is absent.
    EXPECT_LT(gguf_find_key(g, "llama.attention.head_count_kv"), 0); // not asked for
    // 3 model-level tensors and 9 for each of the 2 layers, as in TensorLists.
    EXPECT_EQ(gguf_get_n_tensors(g), 21);

    const ggml_tensor* q = ggml_get_tensor(r->data, "blk.0.attn_q.weight");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->type, GGML_TYPE_F16);
    const ggml_tensor* norm = ggml_get_tensor(r->data, "blk.0.attn_norm.weight");
    ASSERT_NE(norm, nullptr);
    EXPECT_EQ(norm->type, GGML_TYPE_F32); // vectors stay F32
    // norm weights lie near 1, matrices within 1/sqrt(n_embd)
    for (int i = 0; i < 64; ++i) {
        const float v = ((const float*)norm->data)[i];
        EXPECT_TRUE(v >= 0.9f && v <= 1.1f) << v;
    }
    for (int i = 0; i < 64 * 64; ++i) {
        // The matrix is stored in half precision, so each value is widened before it is compared;
        // the norm above could be read as float directly.
        const float v = ggml_fp16_to_fp32(((const ggml_fp16_t*)q->data)[i]);
        // 1 / sqrt(64) = 0.125; the small margin allows for rounding to half precision.
        EXPECT_LE(std::fabs(v), 0.125f + 1e-3f);
    }
}

TEST(ModelWriter, SeededWeights) {
    TempDir dir;
    ModelSpec spec;
    // Writes a model and returns one tensor of its second layer. The values are copied out because
    // r frees the context holding them on return, and reading them as float relies on the default
    // wtype storing F32.
    auto weights = [&](const std::string& name, const ModelSpec& s) {
        const std::string path = dir.file(name);
        mkmodel::write_model(s, path);
        auto r = read_back(path);
        const ggml_tensor* t = ggml_get_tensor(r->data, "blk.1.attn_v.weight");
        return std::vector<float>((const float*)t->data, (const float*)t->data + ggml_nelements(t));
    };
    const auto a = weights("a.gguf", spec);
    EXPECT_EQ(weights("b.gguf", spec), a); // same seed, same weights
    ModelSpec other = spec;
    // If one random sequence ran through all tensors, dropping one could shift the values of those
    // after it. Equal weights show that a tensor's values do not hang on which others are written.
    other.omit_tensors = {"blk.0.attn_q.weight"};
    EXPECT_EQ(weights("c.gguf", other), a); // other tensors' edits change nothing
    // Back to the plain spec, so that the seed is the only difference from the first model.
    other = spec;
    other.seed = 2;
    EXPECT_NE(weights("d.gguf", other), a);
}

// The ids run in three blocks: the special tokens at 0 to 2, the 256 byte tokens at 3 to 258, and
// the normal pieces from 259 on.
TEST(ModelWriter, SentencePieceVocabulary) {
    ModelSpec spec;
    spec.n_vocab = 400;
    const mkmodel::VocabData v = mkmodel::make_vocab(spec);
    EXPECT_EQ(v.model, "llama");
    ASSERT_EQ(v.tokens.size(), 400u);
    // Scores and types run parallel to the tokens, one entry for each id.
    ASSERT_EQ(v.scores.size(), 400u);
    ASSERT_EQ(v.types.size(), 400u);
    EXPECT_EQ(v.tokens[0], "<unk>");
    // The type codes are those of GGUF: 2 for unknown, 3 for control and 6 for byte tokens.
    EXPECT_EQ(v.types[0], 2);
    EXPECT_EQ(v.tokens[1], "<s>");
    EXPECT_EQ(v.types[1], 3);
    EXPECT_EQ(v.tokens[2], "</s>");
    EXPECT_EQ(v.tokens[3 + 0x0A], "<0x0A>"); // the newline byte token
    EXPECT_EQ(v.types[3 + 0x0A], 6);
    // The last byte token: 3 + 255 = 258.
    EXPECT_EQ(v.tokens[258], "<0xFF>");
    EXPECT_EQ(v.bos, 1);
    EXPECT_EQ(v.eos, 2);
    EXPECT_EQ(v.unk, 0);
    // every normal piece of two or more characters splits into two tokens
    std::set<std::string> all(v.tokens.begin(), v.tokens.end());
    // A set drops duplicates, so equal sizes mean every token text is unique.
    EXPECT_EQ(all.size(), v.tokens.size());
    for (size_t i = 259; i < v.tokens.size(); ++i) {
        const std::string& t = v.tokens[i];
        // The word-boundary mark U+2581 is one character but three bytes in UTF-8, so the length
        // test alone would miss it.
        bool single = t == "\xE2\x96\x81" || t.size() == 1;
        bool split  = false;
        for (size_t k = 1; k < t.size() && !split; ++k) {
            // Tries each cut until both halves are tokens. A SentencePiece tokenizer of this kind
            // builds pieces by joining neighbours, so a piece with no such cut could never be
            // reached from single characters.
            split = all.count(t.substr(0, k)) && all.count(t.substr(k));
        }
        EXPECT_TRUE(single || split) << t;
    }
}

TEST(ModelWriter, BpeVocabulary) {
    ModelSpec spec;
    spec.arch = "falcon";
    const mkmodel::VocabData v = mkmodel::make_vocab(spec);
    EXPECT_EQ(v.model, "gpt2");
    ASSERT_EQ(v.tokens.size(), 320u);
    // This kind of vocabulary ranks joins by the order of its merges and needs no scores.
    EXPECT_TRUE(v.scores.empty());
    EXPECT_EQ(v.tokens[0], "!"); // byte-level order: printable bytes first
    EXPECT_EQ(v.tokens.back(), "<|endoftext|>");
    EXPECT_EQ(v.types.back(), 3);
    // The end-of-text token has the last id, 320 - 1, and serves as both beginning and end.
    EXPECT_EQ(v.bos, 319);
    EXPECT_EQ(v.eos, 319);
    // 256 byte tokens and the end-of-text token come without a merge; each of the other 63 tokens
    // has one.
    EXPECT_EQ(v.merges.size(), 320u - 257u);
    std::set<std::string> all(v.tokens.begin(), v.tokens.end());
    EXPECT_TRUE(all.count("\xC4\x8A")); // U+010A, the byte-level newline
    EXPECT_TRUE(all.count("\xC4\xA0")); // U+0120, the byte-level space
    // each merge joins two tokens into a third
    for (const std::string& m : v.merges) {
        // The search starts at 1 so that the left half is never empty. A blank can separate the
        // halves because the byte-level alphabet writes a space as U+0120.
        const size_t sp = m.find(' ', 1);
        ASSERT_NE(sp, std::string::npos) << m;
        EXPECT_TRUE(all.count(m.substr(0, sp))) << m;
        EXPECT_TRUE(all.count(m.substr(sp + 1))) << m;
        EXPECT_TRUE(all.count(m.substr(0, sp) + m.substr(sp + 1))) << m;
    }
}

TEST(ModelWriter, Edits) {
    TempDir dir;
    ModelSpec spec;
    // Two kinds of retyping: a string to a number, and an array to a number.
    spec.retype_keys     = {{"general.architecture", GGUF_TYPE_UINT32}, {"tokenizer.ggml.tokens", GGUF_TYPE_UINT32}};
    // The fields are name, type, element type and value as text; GGUF_TYPE_COUNT fills the element
    // type where the value is no array. This key exists already and is replaced, while the two
    // after it are new.
    spec.set_keys        = {{"llama.context_length", GGUF_TYPE_INT64, GGUF_TYPE_COUNT, "-5"},
                            {"extra.list", GGUF_TYPE_ARRAY, GGUF_TYPE_FLOAT32, "1.5,-2,3"},
                            {"extra.words", GGUF_TYPE_ARRAY, GGUF_TYPE_STRING, "a,,b"}};
    spec.omit_keys       = {"general.name"};
    // One row more than the 320 tokens of the vocabulary, so the shape read back cannot be the
    // unedited one.
    spec.reshape_tensors = {{"output.weight", GGML_TYPE_F16, {64, 321}}};
    spec.omit_tensors    = {"blk.1.ffn_up.weight"};
    // Row length 64 is two whole q4_0 blocks of 32; a length that is no multiple of 32 is refused,
    // as Errors checks.
    spec.add_tensors     = {{"extra.weight", GGML_TYPE_Q4_0, {64, 2}}};
    spec.gguf_version    = 2;
    const std::string path = dir.file("edited.gguf");
    mkmodel::write_model(spec, path);

    auto r = read_back(path);
    ASSERT_NE(r->gguf, nullptr);
    gguf_context* g = r->gguf;
    EXPECT_EQ(gguf_get_version(g), 2u);
    int k = gguf_find_key(g, "general.architecture");
    EXPECT_EQ(gguf_get_kv_type(g, k), GGUF_TYPE_UINT32);
    EXPECT_EQ(gguf_get_val_u32(g, k), 0u); // a text that is no number reads as 0
    EXPECT_EQ(k, 0);                       // retyped in place
    k = gguf_find_key(g, "tokenizer.ggml.tokens");
    EXPECT_EQ(gguf_get_val_u32(g, k), 320u); // an array becomes its count
    EXPECT_EQ(gguf_get_val_i64(g, gguf_find_key(g, "llama.context_length")), -5);
    k = gguf_find_key(g, "extra.list");
    ASSERT_EQ(gguf_get_arr_n(g, k), 3);
    EXPECT_EQ(((const float*)gguf_get_arr_data(g, k))[1], -2.0f);
    k = gguf_find_key(g, "extra.words");
    // "a,,b" gives three elements: the empty text between the commas is kept, not skipped.
    ASSERT_EQ(gguf_get_arr_n(g, k), 3);
    EXPECT_STREQ(gguf_get_arr_str(g, k, 1), "");
    EXPECT_LT(gguf_find_key(g, "general.name"), 0);

    // Tensors are looked up in the ggml context, where the reader has built them from the file's
    // own shapes and types.
    EXPECT_EQ(ggml_get_tensor(r->data, "output.weight")->ne[1], 321);
    EXPECT_EQ(ggml_get_tensor(r->data, "output.weight")->type, GGML_TYPE_F16);
    EXPECT_EQ(ggml_get_tensor(r->data, "blk.1.ffn_up.weight"), nullptr);
    EXPECT_EQ(ggml_get_tensor(r->data, "extra.weight")->type, GGML_TYPE_Q4_0);
    // One tensor omitted and one added leave the usual 21.
    EXPECT_EQ(gguf_get_n_tensors(g), 21);
}

// Each row breaks a default spec in one way. The vocabulary row sits right at the limit: 3 special
// and 256 byte tokens make 259, which leaves no room for a normal piece.
TEST(ModelWriter, Errors) {
    TempDir dir;
    const std::string path = dir.file("x.gguf");
    struct Row {
        const char* what;
        // A plain function pointer is enough because the lambdas in the rows capture nothing.
        void (*edit)(ModelSpec&);
        const char* want;
    } rows[] = {
        {"unknown architecture", [](ModelSpec& s) { s.arch = "llama2"; },
         "mkmodel: unknown architecture 'llama2' (llama, falcon, baichuan, gpt2, gptj, gptneox, mpt, "
         "starcoder, persimmon, refact, bloom)"},
        {"heads do not divide", [](ModelSpec& s) { s.n_head = 5; }, "mkmodel: n_embd 64 is not a multiple of n_head 5"},
        {"kv heads above heads", [](ModelSpec& s) { s.n_head_kv = 8; }, "mkmodel: n_head_kv 8 must divide n_head 4"},
        {"omitting a missing key", [](ModelSpec& s) { s.omit_keys = {"nope"}; }, "mkmodel: --omit-key: the model has no key 'nope'"},
        {"omitting a missing tensor", [](ModelSpec& s) { s.omit_tensors = {"nope"}; },
         "mkmodel: --omit-tensor: the model has no tensor 'nope'"},
        {"a block that does not fit", [](ModelSpec& s) { s.add_tensors = {{"q", GGML_TYPE_Q4_0, {16}}}; },
         "mkmodel: tensor 'q': ne0 16 is not a multiple of the q4_0 block size 32"},
        {"vocabulary too small", [](ModelSpec& s) { s.n_vocab = 259; },
         "mkmodel: a SentencePiece vocabulary has 260 to 36889 tokens"},
        {"version 1 layout", [](ModelSpec& s) { s.gguf_version = 1; },
         "mkmodel: version 1 files have another layout: use version 2 or above"},
    };
    for (const Row& r : rows) {
        // A new spec for each row, so the edit of one row cannot cause the error of the next.
        ModelSpec spec;
        r.edit(spec);
        // The whole message is compared, so rewording an error in the writer means changing its
        // row here.
        EXPECT_EQ(error_of(spec, path), r.want) << r.what;
    }
    // the GGUF writer's own line, then ours
    testing::internal::CaptureStderr();
    // rfind with position 0 tests for a prefix; the rest of the message is not compared, as the
    // temporary folder's path differs between runs. The open fails because the folders in between
    // do not exist.
    EXPECT_EQ(error_of(ModelSpec(), dir.file("no/such/folder.gguf")).rfind("mkmodel: cannot open ", 0), 0u);
    // Fetching the text also ends the capture, so later output goes to stderr again.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to open"), std::string::npos);
}

} // namespace
