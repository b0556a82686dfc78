// The v2 model file reader: the generations it reads, the GPT4ALL fix, the
// refusals of broken and hostile files (each a message, never a crash), the
// join of multi-part models and the mapping decision.
#include "v2-fixture.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using hostlm_test::read_file;
using hostlm_test::TempDir;

namespace {

// Tests that keep several files in one directory must pass a name: calls that leave it at the
// default all use model.bin.
std::string write_model(const TempDir& dir, const mkmodel::LlamaFileSpec& spec,
                        const std::string& name = "model.bin") {
    const std::string path = dir.file(name);
    mkmodel::write_llama_file(spec, path);
    return path;
}

mkmodel::LlamaFileSpec with(const std::function<void(mkmodel::LlamaFileSpec&)>& edit) {
    mkmodel::LlamaFileSpec s;
    edit(s);
    return s;
}

// The message of what f throws (a string or an exception), "" when nothing.
std::string error_of(const std::function<void()>& f) {
    // A thrown std::string is not a std::exception and needs its own handler. Other types pass
    // through and fail the test. An empty result stands for success, so a thrown empty message
    // could not be told from it.
    try {
        f();
    } catch (const std::string& text) {
        return text;
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A loader with its standard error captured.
struct Loaded {
    // Stays null when the constructor throws, so tests assert that error is empty before they
    // touch it.
    std::unique_ptr<llama_v2_model_loader> ml;
    std::string                            err;
    std::string                            error;
};

Loaded open_model(const std::string& path, bool use_mmap, bool vocab_only = false) {
    Loaded r;
    testing::internal::CaptureStderr();
    // error_of catches the exception here, so a refused file still reaches the next line, which
    // ends the capture; gtest allows only one capture of standard error at a time.
    r.error = error_of([&] { r.ml.reset(new llama_v2_model_loader(path, use_mmap, vocab_only)); });
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// Every tensor created in a fresh context and its data placed; the bytes by name.
struct Placed {
    // Owned here and freed by the destructor, so a Placed is handed on by reference: a copy would
    // free the context twice.
    struct ggml_v2_context*                     ctx = nullptr;
    std::vector<std::pair<std::string, std::string>> bytes;
    std::vector<float>                          progress;
    ~Placed() {
        if (ctx) ggml_v2_free(ctx);
    }
};

// Works in a fixed order: size a context, create each tensor in it, let the loader fill or map the
// data, then copy the bytes out. The copies make two loaders comparable by name and content in
// file order.
void place_all(llama_v2_model_loader& ml, Placed& out, llama_v2_mlock* lock = nullptr) {
    size_t need = 1 << 16;
    // Each tensor gets its data size plus 512 bytes for its header and alignment, on top of 64
    // KiB.
    for (const auto& lt : ml.tensors_map.tensors) need += lt.size + 512;
    // The third field is no_alloc: with a mapping the tensors get no data room in the context,
    // since they will point into the file's pages.
    out.ctx = ggml_v2_init({need, nullptr, ml.use_mmap});
    ASSERT_NE(out.ctx, nullptr);
    // get_tensor creates its tensors in this context, so it has to be set first.
    ml.ggml_ctx = out.ctx;
    for (const auto& lt : ml.tensors_map.tensors) ml.get_tensor(lt.name, lt.ne);
    ml.load_all_data([](float p, void* user) { static_cast<Placed*>(user)->progress.push_back(p); }, &out,
                     lock);
    for (const auto& lt : ml.tensors_map.tensors) {
        out.bytes.push_back({lt.name, std::string((const char*)lt.data, lt.size)});
    }
}

TEST(LlamaV2Loader, Generations) {
    const struct {
        int                   format;
        llama_v2_file_version version;
    } cases[] = {
        {1, LLAMA_V2_FILE_VERSION_GGML},
        {2, LLAMA_V2_FILE_VERSION_GGMF_V1},
        {3, LLAMA_V2_FILE_VERSION_GGJT_V1},
        {4, LLAMA_V2_FILE_VERSION_GGJT_V2},
        {5, LLAMA_V2_FILE_VERSION_GGJT_V3}, // read here although the host sends it to v3
    };
    TempDir dir;
    // F32 data is the same in every generation
    Loaded ref = open_model(write_model(dir, with([](mkmodel::LlamaFileSpec& s) { s.format = 4; }), "ref.bin"),
                            false);
    // ref stays open during the loop under its own file name, ref.bin, because each turn below
    // writes model.bin anew.
    ASSERT_EQ(ref.error, "");
    Placed ref_data;
    place_all(*ref.ml, ref_data);

    for (const auto& c : cases) {
        const std::string path = write_model(dir, with([&](mkmodel::LlamaFileSpec& s) { s.format = c.format; }));
        Loaded l = open_model(path, false);
        ASSERT_EQ(l.error, "") << c.format;
        EXPECT_EQ(l.err, "rozud.evo: loading model from " + path + "\n") << c.format;
        const llama_v2_file_loader& fl = *l.ml->file_loaders.at(0);
        EXPECT_EQ(fl.file_version, c.version) << c.format;
        EXPECT_EQ(fl.hparams.n_vocab, 320u);
        EXPECT_EQ(fl.hparams.n_embd, 64u);
        EXPECT_EQ(fl.hparams.n_ctx, 512u) << "not in the file";
        ASSERT_EQ(fl.vocab.id_to_token.size(), 320u);
        const auto& ref_vocab = ref.ml->file_loaders.at(0)->vocab;
        for (size_t i = 0; i < 320; ++i) {
            EXPECT_EQ(fl.vocab.id_to_token[i].text, ref_vocab.id_to_token[i].text) << i;
            // "ggml" stores no scores: every one reads 0
            EXPECT_EQ(fl.vocab.id_to_token[i].score, c.format == 1 ? 0.0f : ref_vocab.id_to_token[i].score) << i;
        }
        Placed data;
        place_all(*l.ml, data);
        // Names and bytes are compared together and in order, so a tensor read from the wrong
        // offset or listed elsewhere shows up.
        EXPECT_EQ(data.bytes, ref_data.bytes) << c.format;
    }
}

TEST(LlamaV2Loader, Gpt4allFix) {
    TempDir dir;
    const std::string path = write_model(dir, with([](mkmodel::LlamaFileSpec& s) {
        s.format        = 1;
        s.vocab         = mkmodel::LegacyVocab::Llama2;
        // The header counts 32001 tokens while the file holds 32000 entries; the loader has to
        // read one entry fewer and fill id 32000 itself.
        s.n_vocab       = 32001;
        s.vocab_entries = 32000;
    }));
    // The notice goes to standard output, which open_model leaves alone: it captures standard
    // error only, so the two captures do not clash.
    testing::internal::CaptureStdout();
    Loaded l = open_model(path, false);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(l.error, "");
    EXPECT_EQ(out, "---\n!! WARNING: Model appears to be GPT4ALL v1 model, triggering compatibility fix !!\n---\n");
    const llama_v2_file_loader& fl = *l.ml->file_loaders.at(0);
    EXPECT_EQ(fl.hparams.n_vocab, 32001u);
    ASSERT_EQ(fl.vocab.id_to_token.size(), 32001u);
    EXPECT_EQ(fl.vocab.id_to_token[32000].text, "");
    EXPECT_EQ(fl.vocab.id_to_token[32000].score, 0.0f);
    // The filler entry has no reverse mapping, so looking up an empty text cannot yield id 32000.
    EXPECT_EQ(fl.vocab.token_to_id.count(""), 0u);
    EXPECT_EQ(fl.vocab.id_to_token[1].text, "<s>");
}

using v2_test::first_record;

TEST(LlamaV2Loader, RefusesBrokenFiles) {
    TempDir dir;
    const std::string plain = read_file(write_model(dir, with([](mkmodel::LlamaFileSpec& s) { s.format = 3; })));
    // first_record counts bytes and set_words counts 32-bit words from the file start, hence the
    // division. Word rec is the dimension count of the first tensor record and rec + 1 its name
    // length; words 1 and 2 are the version and n_vocab.
    const uint32_t    rec   = (uint32_t)first_record(plain) / 4;
    const struct {
        const char*                                  what;
        std::function<void(mkmodel::LlamaFileSpec&)> edit;
        std::string                                  error;
    } cases[] = {
        // an unknown generation names magic and version in hex
        {"ggjt v4", [](mkmodel::LlamaFileSpec& s) { s.edits.set_words = {{1, 4}}; },
         "unknown (magic, version) combination: 67676a74, 00000004; is this really a GGML file?"},
        // Q8_1 is not a file type
        {"type 9", [](mkmodel::LlamaFileSpec& s) { s.edits.type_codes = {{"norm.weight", 9}}; },
         "unrecognized tensor type 9\n"},
        // a hostile dimension count is never room made for
        {"n_dims 2^32-1", [rec](mkmodel::LlamaFileSpec& s) { s.edits.set_words = {{rec, 0xffffffffu}}; },
         "unexpectedly reached end of file"},
        // nor a hostile name length
        {"name_len 2^32-1", [rec](mkmodel::LlamaFileSpec& s) { s.edits.set_words = {{rec + 1, 0xffffffffu}}; },
         "unexpectedly reached end of file"},
        // nor a vocabulary the file cannot hold
        {"n_vocab 2^32-1", [](mkmodel::LlamaFileSpec& s) { s.edits.set_words = {{2, 0xffffffffu}}; },
         "rozud.evo: vocabulary of 4294967295 entries does not fit in the file"},
        // the part count divides n_embd by this row length
        {"tok_embeddings ne0 0", [](mkmodel::LlamaFileSpec& s) {
             s.edits.reshape_tensors = {{"tok_embeddings.weight", GGML_TYPE_F32, {0, 320}}};
         },
         "rozud.evo: tok_embeddings.weight has rows of length 0"},
        {"no tok_embeddings", [](mkmodel::LlamaFileSpec& s) { s.edits.omit_tensors = {"tok_embeddings.weight"}; },
         "missing tok_embeddings.weight"},
    };
    for (const auto& c : cases) {
        const std::string path = write_model(dir, with([&](mkmodel::LlamaFileSpec& s) {
            s.format = 3;
            c.edit(s);
        }));
        EXPECT_EQ(open_model(path, true).error, c.error) << c.what;
    }
}

TEST(LlamaV2Loader, RefusesThreeDimensions) {
    TempDir dir;
    const std::string path = write_model(dir, with([](mkmodel::LlamaFileSpec& s) { s.format = 3; }));
    // the vocabulary, then one record of three extents
    std::string bytes = read_file(path).substr(0, first_record(read_file(path)));
    // The words are dimension count 3, name length 4, type 0 and three extents of 1; the name's
    // four bytes follow. No data is added, so the refusal must come from the header alone.
    for (uint32_t w : {3u, 4u, 0u, 1u, 1u, 1u}) bytes.append((const char*)&w, 4);
    bytes += "cube";
    hostlm_test::write_file(path, bytes);
    EXPECT_EQ(open_model(path, false).error, "rozud.evo: tensor 'cube' should not be 3-dimensional");
}

TEST(LlamaV2Loader, ShapeChecks) {
    TempDir dir;
    Loaded l = open_model(write_model(dir, with([](mkmodel::LlamaFileSpec& s) { s.format = 3; })), false);
    ASSERT_EQ(l.error, "");
    // no_alloc is true: only tensor headers are made, so 1 MiB is plenty.
    ggml_v2_context* ctx = ggml_v2_init({1 << 20, nullptr, true});
    l.ml->ggml_ctx = ctx;
    EXPECT_EQ(error_of([&] { l.ml->get_tensor("nothing.weight", {64}); }),
              "rozud.evo: tensor 'nothing.weight' is missing from model");
    EXPECT_EQ(error_of([&] { l.ml->get_tensor("norm.weight", {32}); }),
              "rozud.evo: tensor 'norm.weight' has wrong shape; expected    32, got    64");
    ggml_v2_tensor* t = l.ml->get_tensor("norm.weight", {64});
    EXPECT_STREQ(t->name, "norm.weight");
    EXPECT_EQ(l.ml->num_ggml_v2_tensors_created, 1u);
    ggml_v2_free(ctx);
    // F32 takes 4 bytes: 4 * 2^31 = 8589934592 still fits, and times the second 2^31 gives 2^64,
    // one past the largest 64-bit size. The third extent is never reached.
    EXPECT_EQ(error_of([] { llama_v2_calc_tensor_size({0x80000000u, 0x80000000u, 8}, GGML_V2_TYPE_F32); }),
              "overflow multiplying 8589934592 * 2147483648");
}

TEST(LlamaV2Loader, ShardsMustAgree) {
    // Builds a tensor from hand-made shards without a file and runs calc_all on it. The name
    // matters because the split direction is chosen by it.
    const auto joined = [](std::vector<llama_v2_load_tensor_shard> shards, const char* name) {
        llama_v2_load_tensor lt(name);
        lt.shards = std::move(shards);
        return error_of([&] { lt.calc_all(); });
    };
    // Two rows of 16 values are 32 values, one Q4_0 block of 18 bytes, so each row is only half a
    // block. With rows of 32 values, as in the next shard, each row is one block, 36 bytes in all.
    const llama_v2_load_tensor_shard q4_16 = {{16, 2}, 18 * 2 / 2, GGML_V2_TYPE_Q4_0, 0, 0};
    const llama_v2_load_tensor_shard q4_32 = {{32, 2}, 18 * 2, GGML_V2_TYPE_Q4_0, 0, 0};
    const llama_v2_load_tensor_shard f32_32 = {{32, 2}, 256, GGML_V2_TYPE_F32, 0, 0};
    // half a Q4_0 block per row has no exact share per part (the join would abort)
    EXPECT_EQ(joined({q4_16, q4_16}, "layers.0.attention.wq.weight"),
              "rozud.evo: tensor 'layers.0.attention.wq.weight' does not split into whole blocks");
    // Same shape and different type here, then same type and different shape below, so each pair
    // can trip one check only.
    EXPECT_EQ(joined({q4_32, f32_32}, "x"), "inconsistent tensor shard type in 'x'");
    EXPECT_EQ(joined({q4_32, q4_16}, "x"),
              "inconsistent tensor shard shape in 'x': first was    32 x     2, other was    16 x     2");
    EXPECT_EQ(joined({q4_32, q4_32}, "layers.0.attention.wq.weight"), "") << "whole blocks join";
}

TEST(LlamaV2Loader, MultiPartJoinsTheSingleFile) {
    TempDir dir;
    Loaded one = open_model(write_model(dir, with([](mkmodel::LlamaFileSpec& s) { s.format = 3; }), "one.bin"),
                            false);
    const std::string two_path =
        write_model(dir, with([](mkmodel::LlamaFileSpec& s) {
                        s.format  = 3;
                        s.n_parts = 2;
                    }),
                    "two.bin");
    Loaded two = open_model(two_path, true);
    ASSERT_EQ(two.error, "");
    EXPECT_EQ(two.err, "rozud.evo: loading model from " + two_path + "\nrozud.evo: loading model from " +
                           two_path + ".1\n");
    // The part count is n_embd over the row length of tok_embeddings in part 0: 64 / 32 = 2.
    EXPECT_EQ(two.ml->file_loaders.size(), 2u);
    EXPECT_FALSE(two.ml->use_mmap) << "a mapping of part 0 cannot join parts";
    const auto& tensors = two.ml->tensors_map.tensors;
    const auto  split_of = [&](const std::string& name) {
        return tensors.at(two.ml->tensors_map.name_to_idx.at(name)).split_type;
    };
    EXPECT_EQ(split_of("tok_embeddings.weight"), LLAMA_V2_SPLIT_BY_COLUMNS);
    EXPECT_EQ(split_of("layers.0.attention.wo.weight"), LLAMA_V2_SPLIT_BY_COLUMNS);
    EXPECT_EQ(split_of("layers.1.feed_forward.w2.weight"), LLAMA_V2_SPLIT_BY_COLUMNS);
    EXPECT_EQ(split_of("layers.0.attention.wq.weight"), LLAMA_V2_SPLIT_BY_ROWS);
    EXPECT_EQ(split_of("norm.weight"), LLAMA_V2_SPLIT_NONE) << "1-D: part 0's copy";

    Placed a, b;
    place_all(*one.ml, a);
    place_all(*two.ml, b);
    EXPECT_EQ(a.bytes, b.bytes);

    // Removed only after both place_all calls, since reading the data needs the second part.
    std::remove((two_path + ".1").c_str());
    Loaded missing = open_model(two_path, false);
    EXPECT_EQ(missing.error, "failed to open " + two_path + ".1: No such file or directory");
    // the vocabulary alone needs no further part
    EXPECT_EQ(open_model(two_path, false, true).error, "");
}

TEST(LlamaV2Loader, MappingNeedsAlignedData) {
    TempDir dir;
    // "ggml" places data right after the name: "norm.weight" leaves it unaligned
    const std::string path = write_model(dir, with([](mkmodel::LlamaFileSpec& s) { s.format = 1; }));
    // Mapping is asked for and turned down without an error: the loader falls back to reading and
    // says so.
    Loaded l = open_model(path, true);
    ASSERT_EQ(l.error, "");
    const std::string msg =
        "rozud.evo: can't use mmap because tensors are not aligned; convert to new format to avoid this\n";
    EXPECT_EQ(l.err, "rozud.evo: loading model from " + path + "\n" + msg) << "once";
    EXPECT_FALSE(l.ml->use_mmap);

    Loaded aligned = open_model(write_model(dir, with([](mkmodel::LlamaFileSpec& s) { s.format = 3; })), true);
    ASSERT_EQ(aligned.error, "");
    EXPECT_TRUE(aligned.ml->use_mmap);
    Placed data;
    place_all(*aligned.ml, data);
    EXPECT_TRUE(data.progress.empty()) << "a mapping without a lock reports no progress";
    const auto& lt = aligned.ml->tensors_map.tensors.at(0);
    // The pointer lies at the mapping's base plus the file offset of the only shard, so the tensor
    // uses the file's pages directly.
    EXPECT_EQ(lt.data, (uint8_t*)aligned.ml->mapping->addr + lt.shards.at(0).file_off) << "never copied";
}

TEST(LlamaV2Loader, ProgressEndsAtOne) {
    TempDir dir;
    Loaded l = open_model(write_model(dir, with([](mkmodel::LlamaFileSpec& s) { s.format = 3; })), false);
    ASSERT_EQ(l.error, "");
    Placed data;
    place_all(*l.ml, data);
    // One value comes ahead of each tensor and 1.0 after the last, so 21 tensors give 22 values.
    ASSERT_EQ(data.progress.size(), l.ml->tensors_map.tensors.size() + 1);
    EXPECT_EQ(data.progress.front(), 0.0f);
    EXPECT_EQ(data.progress.back(), 1.0f);
}

TEST(LlamaV2Loader, CutFile) {
    TempDir dir;
    const std::string full = write_model(dir, with([](mkmodel::LlamaFileSpec& s) { s.format = 3; }), "full.bin");
    const size_t size = read_file(full).size();
    const std::string path = write_model(dir, with([&](mkmodel::LlamaFileSpec& s) {
        s.format        = 3;
        // Four bytes are one F32 value: the headers stay whole and only the last tensor's data
        // comes up short.
        s.edits.cut_at = (int64_t)size - 4;
    }));
    // mapped data is never read, so its end is checked up front
    Loaded mapped = open_model(path, true);
    EXPECT_NE(mapped.error.find("data is not within the file bounds"), std::string::npos) << mapped.error;
    // read data notices the cut when reading
    Loaded read = open_model(path, false);
    // The headers are intact, so opening succeeds without a mapping; the missing end is noticed in
    // load_all_data.
    ASSERT_EQ(read.error, "");
    Placed data;
    // The exception leaves place_all after data.ctx was set, so Placed's destructor still frees
    // the context.
    EXPECT_EQ(error_of([&] { place_all(*read.ml, data); }), "unexpectedly reached end of file");
}

} // namespace
