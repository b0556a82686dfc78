// The legacy LLaMA file reader of the v3 runtime: the generations it reads,
// the refusals of broken and hostile files (each a clean NULL with its
// message, never a crash), the tensor index, shape checks and data placement.
#include "v3-fixture.h"

#include <functional>

using hostlm_test::read_file;
using hostlm_test::TempDir;
using v3_test::load;
using v3_test::small_params;
using v3_test::write_file;

namespace {

constexpr uint32_t GGJT = 0x67676a74;

// Copies the bytes because words after the vocabulary can start at any alignment. The value is in
// machine byte order, and the caller must keep at + 4 within the string.
uint32_t word_at(const std::string& bytes, size_t at) {
    uint32_t w;
    memcpy(&w, bytes.data() + at, 4);
    return w;
}

// Offset of the first tensor record of a file with scores (all but "ggml").
size_t first_record(const std::string& bytes, bool versioned = true) {
    // The header is the magic and, in versioned files, the version word. The first hyper-parameter
    // after it is n_vocab, which has to be read before the offset moves on.
    size_t at = versioned ? 8 : 4;
    const uint32_t n_vocab = word_at(bytes, at);
    // Seven 32-bit hyper-parameters take 28 bytes. The vocabulary follows, where each token is a
    // length word, its bytes and a 4-byte score: a token of length 3 at offset 36 puts the next
    // one at 47.
    at += 28;
    for (uint32_t i = 0; i < n_vocab; ++i) at += 4 + word_at(bytes, at) + 4;
    return at;
}

// Overwrites the 32-bit word at a byte offset of the file.
void patch_word(const std::string& path, size_t at, uint32_t value) {
    // Reads the whole file and writes it back with its size unchanged, so only the one word
    // differs. The offset must leave room for 4 bytes, since nothing here checks it.
    std::string bytes = read_file(path);
    memcpy(&bytes[at], &value, 4);
    hostlm_test::write_file(path, bytes);
}

// Starts from the writer's default spec, a sound "ggjt" version 3 file, so that a test case states
// only what it changes.
mkmodel::LlamaFileSpec with(const std::function<void(mkmodel::LlamaFileSpec&)>& edit) {
    mkmodel::LlamaFileSpec s;
    edit(s);
    return s;
}

TEST(LlamaV3Loader, Generations) {
    const struct {
        int                   format;
        llama_v3_file_version version;
        const char*           name;
    } cases[] = {
        {2, LLAMA_V3_FILE_VERSION_GGMF_V1, "ggmf v1 (old version with no mmap support)"},
        {3, LLAMA_V3_FILE_VERSION_GGJT_V1, "ggjt v1 (pre #1405)"},
        {4, LLAMA_V3_FILE_VERSION_GGJT_V2, "ggjt v2 (pre #1508)"},
        {5, LLAMA_V3_FILE_VERSION_GGJT_V3, "ggjt v3 (latest)"},
    };
    TempDir dir;
    // F32 data is the same in every generation: each file gives the same tensors
    const std::string ref_path = write_file(dir, {}, "ref.bin");
    v3_test::LogCapture quiet;
    llama_v3_load_tensors_map ref_map;
    llama_v3_file_loader ref(ref_path.c_str(), ref_map);
    const std::string ref_bytes = read_file(ref_path);

    for (const auto& c : cases) {
        const std::string path = write_file(dir, with([&](mkmodel::LlamaFileSpec& s) { s.format = c.format; }));
        const std::string bytes = read_file(path);
        llama_v3_load_tensors_map map;
        llama_v3_file_loader fl(path.c_str(), map);
        EXPECT_EQ(fl.file_version, c.version) << c.format;
        EXPECT_STREQ(llama_v3_file_version_name(fl.file_version), c.name) << c.format;
        EXPECT_EQ(fl.hparams.n_vocab, 320u) << c.format;
        EXPECT_EQ(fl.hparams.n_head_kv, fl.hparams.n_head) << "set to n_head by the reader";
        EXPECT_EQ(fl.vocab.id_to_token.size(), 320u) << c.format;
        // The sizes must agree before the loop indexes both lists with the same counter, hence the
        // assertion that stops the test.
        ASSERT_EQ(map.tensors.size(), ref_map.tensors.size()) << c.format;
        for (size_t i = 0; i < map.tensors.size(); ++i) {
            const llama_v3_load_tensor& t = map.tensors[i];
            const llama_v3_load_tensor& r = ref_map.tensors[i];
            EXPECT_EQ(t.name, r.name) << c.format;
            EXPECT_EQ(t.ne, r.ne) << t.name;
            EXPECT_EQ(t.type, r.type) << t.name;
            ASSERT_EQ(t.size, r.size) << t.name;
            // The bytes are compared at each file's own offset, because headers and padding differ
            // between the generations and the same tensor starts elsewhere.
            EXPECT_EQ(bytes.compare(t.file_off, t.size, ref_bytes, r.file_off, r.size), 0) << t.name;
            // "ggjt" data starts at a multiple of 32 from the file start
            if (c.format >= 3) {
                EXPECT_EQ(t.file_off % 32, 0u) << t.name;
            }
        }
        EXPECT_EQ(map.name_to_idx.at("output.weight"), 2u) << "file order";
    }
    EXPECT_STREQ(llama_v3_file_version_name((llama_v3_file_version)5), "unknown");
}

TEST(LlamaV3Loader, PaddingFollowsTheRecord) {
    TempDir dir;
    const std::string path  = write_file(dir, {});
    const std::string bytes = read_file(path);
    v3_test::LogCapture quiet;
    llama_v3_load_tensors_map map;
    llama_v3_file_loader fl(path.c_str(), map);
    // each record's head ends where its padding starts; no more than 31 bytes of it
    size_t at = first_record(bytes);
    for (const llama_v3_load_tensor& t : map.tensors) {
        // A record head is three words (n_dims, name length, type), one word for each extent and
        // the name. A head ending at 100 puts the data at 128, and one ending at 96 has no padding
        // at all.
        const size_t head_end = at + 12 + 4 * t.ne.size() + t.name.size();
        EXPECT_EQ(t.file_off, (head_end + 31) / 32 * 32) << t.name;
        EXPECT_EQ(bytes.substr(head_end, t.file_off - head_end), std::string(t.file_off - head_end, '\0'));
        // The next record starts right after the data, without padding of its own. The last one
        // must therefore end exactly at the end of the file.
        at = t.file_off + t.size;
    }
    EXPECT_EQ(at, bytes.size());
}

// Files the reader refuses, through the exported load: NULL and the message.
TEST(LlamaV3Loader, Refusals) {
    TempDir dir;
    // The first number in set_words counts 32-bit words from the file start: 0 is the magic, 1 the
    // version, 2 n_vocab, 4 n_mult, 5 n_head, 6 the layer count, 7 n_rot and 9 the length of token
    // 0. The bytes left in the messages follow from this: after 36 bytes of header 564572 remain,
    // and after the first token's length word 564568.
    const struct {
        mkmodel::LlamaFileSpec spec;
        std::string            error;
        const char*            what;
    } cases[] = {
        {with([](auto& s) { s.edits.set_words = {{1, 4}}; }),
         "unknown (magic, version) combination: 67676a74, 00000004; is this really a GGML file?",
         "ggjt version 4"},
        {with([](auto& s) { s.format = 2, s.edits.set_words = {{1, 2}}; }),
         "unknown (magic, version) combination: 67676d66, 00000002; is this really a GGML file?",
         "ggmf version 2"},
        {with([](auto& s) { s.edits.set_words = {{0, 0x12345678}}; }),
         "unknown (magic, version) combination: 12345678, 00000003; is this really a GGML file?",
         "another magic"},
        {with([](auto& s) { s.edits.type_codes = {{"norm.weight", 4}}; }),
         "unrecognized tensor type 4\n", "the retired type 4"},
        {with([](auto& s) { s.edits.type_codes = {{"norm.weight", 15}}; }),
         "unrecognized tensor type 15\n", "Q8_K, no file type"},
        {with([](auto& s) { s.edits.type_codes = {{"norm.weight", 0x80000000u}}; }),
         "unrecognized tensor type 2147483648\n", "a type far out of range"},
        {with([](auto& s) { s.edits.reshape_tensors = {{"output.weight", GGML_TYPE_F32, {64, 321}}}; }),
         "rozud.evo: tensor 'output.weight' has wrong shape; expected    64 x   320, got    64 x   321",
         "the model's shape after 'expected', the file's after 'got'"},
        {with([](auto& s) { s.edits.add_tensors = {{"extra.weight", GGML_TYPE_F32, {4}}}; }),
         "rozud.evo: file contained more tensors than expected", "a tensor the model does not use"},
        {with([](auto& s) { s.edits.omit_tensors = {"layers.1.ffn_norm.weight"}; }),
         "rozud.evo: tensor 'layers.1.ffn_norm.weight' is missing from model", "a missing tensor"},
        {with([](auto& s) { s.format = 1; }), "", "\"ggml\": the reader takes bytes of the next token as a score"},
        {with([](auto& s) { s.edits.set_words = {{2, 0x40000000}}; }),
         "n_vocab 1073741824 is more than the 564572 bytes left in the file can hold (8 or more per token)",
         "n_vocab beyond the file"},
        {with([](auto& s) { s.edits.set_words = {{9, 0x7fffffff}}; }),
         "token 0: length 2147483647 is more than the 564568 bytes left in the file",
         "a token longer than the file"},
        {with([](auto& s) { s.edits.set_words = {{6, 48}}; }),
         "n_gqa 8 does not divide n_head 4 (hparams.n_head % n_gqa == 0)",
         "48 layers: the 34B patch's factor of 8 with 4 heads"},
        {with([](auto& s) { s.edits.set_words = {{6, 36}}; }),
         "unknown model size: 36 layers (up to 32, or 40, 48, 60 or 80)", "no size class"},
        {with([](auto& s) { s.edits.set_words = {{4, 0}}; }),
         "n_embd 64, n_mult 0, n_head 4: none of them may be 0", "n_mult 0 (n_ff divides by it)"},
        {with([](auto& s) { s.edits.set_words = {{5, 0}}; }),
         "n_embd 64, n_mult 4, n_head 0: none of them may be 0", "n_head 0"},
        {with([](auto& s) { s.edits.set_words = {{5, 3}}; }), "n_embd 64 is not a multiple of n_head 3",
         "heads that do not split the embedding"},
        {with([](auto& s) { s.edits.set_words = {{7, 8}}; }),
         "n_rot 8 differs from the head size n_embd / n_head = 16", "n_rot other than the head size"},
    };
    for (const auto& c : cases) {
        const std::string path = write_file(dir, c.spec);
        // Both modes must give the same message, so a refusal may not depend on how the tensor
        // data would be brought in.
        for (bool mmap : {true, false}) {
            const v3_test::LoadResult r = load(path, small_params(mmap));
            EXPECT_EQ(r.model, nullptr) << c.what;
            // An empty error stands for a case whose message depends on which bytes get misread.
            // Only the general prefix is required then, along with the null model.
            if (c.error.empty()) {
                EXPECT_NE(r.log.find("error loading model: "), std::string::npos) << c.what;
            } else {
                EXPECT_EQ(r.error, c.error) << c.what << (mmap ? " (mapped)" : " (read)") << "\n" << r.log;
            }
            EXPECT_NE(r.log.find("llama_v3_load_model_from_file: failed to load model\n"), std::string::npos);
        }
    }
}

// Counts and lengths of the tensor records are checked against the bytes
// left before anything is read or sized for them.
TEST(LlamaV3Loader, HostileRecords) {
    TempDir dir;
    const std::string path = write_file(dir, {});
    const size_t      rec  = first_record(read_file(path));
    const size_t      size = read_file(path).size();
    // Offsets within the first record are 0 for n_dims, 4 for the name length, 8 for the type and
    // 12 for the first extent. In the last case 4294967295 * 320 elements of 4 bytes make
    // 5497558137600 bytes, which only 64-bit arithmetic holds. The data offset is the head of 12 +
    // 8 + 21 bytes rounded up to 32.
    const struct {
        size_t      at;
        uint32_t    value;
        std::string error;
        const char* what;
    } cases[] = {
        {rec, 0x40000000,
         "tensor record at offset " + std::to_string(rec) +
             ": 1073741824 extents and a 21-byte name run past the end of the file",
         "n_dims of a billion"},
        {rec + 4, 0xfffffff0u,
         "tensor record at offset " + std::to_string(rec) +
             ": 2 extents and a 4294967280-byte name run past the end of the file",
         "a name longer than the file"},
        {rec + 12, 0xffffffffu,
         "tensor 'tok_embeddings.weight': its 5497558137600 bytes of data at offset " +
             std::to_string((rec + 12 + 8 + 21 + 31) / 32 * 32) + " run past the end of the file (" +
             std::to_string(size) + " bytes)",
         "rows of 2^32 - 1 elements"},
    };
    for (const auto& c : cases) {
        const std::string broken = dir.file("broken.bin");
        // The file is written anew from the sound one in each round, so that the patches do not
        // add up and each message comes from one broken word.
        hostlm_test::write_file(broken, read_file(path));
        patch_word(broken, c.at, c.value);
        const v3_test::LoadResult r = load(broken, small_params());
        EXPECT_EQ(r.model, nullptr) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
    }
}

// Records of three extents (the writer makes none): two more extents put
// into the final norm's record, which the reader meets before any data.
TEST(LlamaV3Loader, ThreeExtents) {
    TempDir dir;
    const std::string path  = write_file(dir, {});
    std::string       bytes = read_file(path);
    // Names such as "layers.1.ffn_norm.weight" end in the same text, so the first match has to be
    // the final norm. The assertion checks this: only where the name starts the match does the
    // word 16 bytes before it hold an n_dims of 1.
    const size_t      name  = bytes.find("norm.weight");
    ASSERT_EQ(word_at(bytes, name - 16), 1u) << "the final norm's record: n_dims, name_len, type, ne0";
    // The replacement keeps the length, so the position in name still holds for the insertion
    // after it. Both strings carry an explicit length because of their zero bytes.
    bytes.replace(name - 16, 4, std::string("\x03\0\0\0", 4));
    // The two added extents are 1 each and go between the first extent and the name. The element
    // count stays the same, and only the number of dimensions is at odds with the model.
    bytes.insert(name, std::string("\x01\0\0\0\x01\0\0\0", 8));
    hostlm_test::write_file(path, bytes);
    const v3_test::LoadResult r = load(path, small_params());
    EXPECT_EQ(r.model, nullptr);
    EXPECT_EQ(r.error, "rozud.evo: tensor 'norm.weight' should not be 3-dimensional");
}

// A Q4_0 matrix whose rows (172 elements) are not whole blocks, in a file
// that is otherwise sound (the writer makes none): the second feed-forward
// matrix of layer 1 retyped with its data cut to the Q4_0 size, the last
// record written again after it. The tensor library would refuse to make
// such a tensor by ending the process.
TEST(LlamaV3Loader, RowsOfWholeBlocks) {
    TempDir dir;
    const std::string path  = write_file(dir, {});
    const std::string bytes = read_file(path);
    llama_v3_load_tensors_map map;
    {
        v3_test::LogCapture quiet;
        // The inner scope lets go of the loader before the same path is rewritten below. The map
        // lives on outside it, and w2 and w3 refer to its entries, so it must not be changed after
        // this.
        llama_v3_file_loader fl(path.c_str(), map);
    }
    const llama_v3_load_tensor& w2 = map.tensors.at(map.name_to_idx.at("layers.1.feed_forward.w2.weight"));
    const llama_v3_load_tensor& w3 = map.tensors.at(map.name_to_idx.at("layers.1.feed_forward.w3.weight"));
    ASSERT_EQ(w2.ne, (std::vector<uint32_t>{172, 64}));
    // As w3 is the last record, nothing but its head, padding and data has to be rebuilt once the
    // data before it shrinks.
    ASSERT_EQ(&w3, &map.tensors.back());

    // The whole matrix has 172 * 64 = 11008 elements, which is 344 full blocks or 6192 bytes
    // instead of 44032. The total divides evenly although a row of 172 does not, so a check on the
    // total alone would let this tensor pass.
    const size_t q4_size = llama_v3_calc_tensor_size(w2.ne, GGML_TYPE_Q4_0);
    std::string out = bytes.substr(0, w2.file_off + q4_size);
    // Searches backwards from the data to find the name in w2's own record, then steps back over
    // the two extents and the type word. The assertion confirms the place by the F32 code that
    // must stand there before it is overwritten.
    const size_t type_word = bytes.rfind(w2.name, w2.file_off) - 4 * w2.ne.size() - 4;
    ASSERT_EQ(word_at(out, type_word), (uint32_t)GGML_TYPE_F32);
    const uint32_t q4_0 = GGML_TYPE_Q4_0;
    memcpy(&out[type_word], &q4_0, 4);
    // The head of w3 in file order: two extents, the name length, type code 0 for F32, and the
    // extents themselves.
    for (uint32_t w : {2u, (uint32_t)w3.name.size(), 0u, w3.ne[0], w3.ne[1]}) out.append((const char*)&w, 4);
    out += w3.name;
    // The padding is worked out again because 6192 is not a multiple of 32, so w3 now starts at a
    // different remainder. The outer modulo gives 0 instead of 32 when the size is already
    // aligned: 70 needs 26 bytes, 64 none.
    out.append((32 - out.size() % 32) % 32, '\0');
    out += bytes.substr(w3.file_off, w3.size);
    hostlm_test::write_file(path, out);

    const v3_test::LoadResult r = load(path, small_params());
    EXPECT_EQ(r.model, nullptr);
    EXPECT_EQ(r.error, "tensor 'layers.1.feed_forward.w2.weight': rows of 172 elements are not whole q4_0 "
                       "blocks of 32");
}

// A file cut at any point fails at open, in both modes: the metadata pass
// checks that every tensor's data lies inside the file.
TEST(LlamaV3Loader, CutFiles) {
    TempDir dir;
    const std::string path  = write_file(dir, {});
    const std::string bytes = read_file(path);
    const size_t      rec   = first_record(bytes);
    // Byte 20 lies after the magic, the version and three hyper-parameters. At rec - 3 one byte of
    // the last token's score is left, and rec + 6 ends halfway through the name length.
    const struct {
        size_t      size;
        const char* error; // empty: only that the load fails
        const char* what;
    } cases[] = {
        {2, "unexpectedly reached end of file", "inside the magic"},
        {20, "unexpectedly reached end of file", "inside the hyper-parameters"},
        {rec - 3, "", "inside the vocabulary"},
        {rec + 6, "unexpectedly reached end of file", "inside a record head"},
        {rec + 40, "", "inside the first tensor's padding"},
        {bytes.size() - 1, "", "one byte short of the last tensor's data"},
    };
    for (const auto& c : cases) {
        const std::string cut = dir.file("cut.bin");
        // Each piece is taken from the full bytes in memory, not from the file cut in the round
        // before, so the order of the cases does not matter.
        hostlm_test::write_file(cut, bytes.substr(0, c.size));
        for (bool mmap : {true, false}) {
            const v3_test::LoadResult r = load(cut, small_params(mmap));
            EXPECT_EQ(r.model, nullptr) << c.what;
            EXPECT_FALSE(r.error.empty()) << c.what;
            if (*c.error) {
                EXPECT_EQ(r.error, c.error) << c.what;
            }
        }
    }
    // the last record's data short by one byte is named
    hostlm_test::write_file(dir.file("cut.bin"), bytes.substr(0, bytes.size() - 1));
    const v3_test::LoadResult r = load(dir.file("cut.bin"), small_params());
    // The message also holds the data offset, which is not spelled out here, so the parts on
    // either side of it are searched for separately. The size in the second part is that of the
    // cut file.
    EXPECT_NE(r.error.find("tensor 'layers.1.feed_forward.w3.weight': its 44032 bytes of data at offset"),
              std::string::npos) << r.error;
    EXPECT_NE(r.error.find("run past the end of the file (" + std::to_string(bytes.size() - 1) + " bytes)"),
              std::string::npos) << r.error;
}

// The same tensors mapped or read; progress from 0 by each record's share to 1.
TEST(LlamaV3Loader, DataPlacement) {
    TempDir dir;
    const std::string path  = write_file(dir, {});
    const std::string bytes = read_file(path);
    for (bool mmap : {true, false}) {
        std::vector<float> progress;
        llama_v3_context_params p = small_params(mmap);
        // A lambda without captures converts to the plain function pointer the parameters take, so
        // the vector travels through the user data. It must outlive the load call.
        p.progress_callback           = [](float f, void* ud) { ((std::vector<float>*)ud)->push_back(f); };
        p.progress_callback_user_data = &progress;
        const v3_test::LoadResult r = load(path, p);
        ASSERT_NE(r.model, nullptr) << r.log;
        const auto& tensors = r.model->tensors_by_name;
        // Three tensors stand outside the layers, and each of the two layers has nine: two norms,
        // four attention matrices and three feed-forward matrices.
        ASSERT_EQ(tensors.size(), 21u);
        EXPECT_EQ(r.model->mapping != nullptr, mmap);

        // the reader's own index says where each tensor's bytes are
        llama_v3_load_tensors_map map;
        {
            v3_test::LogCapture quiet;
            llama_v3_file_loader fl(path.c_str(), map);
        }
        size_t total = 0;
        for (size_t i = 0; i < tensors.size(); ++i) {
            const llama_v3_load_tensor& lt = map.tensors[i];
            EXPECT_EQ(tensors[i].first, lt.name);
            EXPECT_EQ(ggml_nbytes(tensors[i].second), lt.size);
            EXPECT_EQ(memcmp(tensors[i].second->data, bytes.data() + lt.file_off, lt.size), 0) << lt.name;
            // Equal bytes alone would also hold for a copy. In mapped mode the pointer itself must
            // lie in the mapping at the tensor's file offset, so the data is valid only as long as
            // the mapping is.
            if (mmap) {
                EXPECT_EQ((const uint8_t*)tensors[i].second->data, (uint8_t*)r.model->mapping->addr + lt.file_off);
            }
            total += lt.size;
        }
        // There is one report before each tensor and one at the end, which makes 22 for 21
        // tensors.
        ASSERT_EQ(progress.size(), tensors.size() + 1);
        EXPECT_EQ(progress.front(), 0.0f);
        EXPECT_EQ(progress.back(), 1.0f);
        size_t done = 0;
        for (size_t i = 0; i < tensors.size(); ++i) {
            // Report i comes before tensor i is loaded, so it covers only the sizes of the tensors
            // before it. That is why done grows after the comparison; the other way round, the
            // first expected value would not be 0.
            EXPECT_FLOAT_EQ(progress[i], (float)done / (float)total) << i;
            done += map.tensors[i].size;
        }
    }
}

} // namespace
