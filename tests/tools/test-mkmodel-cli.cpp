// The mkmodel command line: each format and edit it offers writes, in a
// process of its own, the bytes the library writes for the same spec.
#include "legacy-fixture.h"
#include "support/support.h"
#include "vocab-sources.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <sys/wait.h>

using hostlm_test::TempDir;
using legacy_test::small_gpt;
using legacy_test::tiny_model_path;

namespace {

// The command's exit status (stderr dropped).
int run(const std::string& args) {
    // The arguments reach the shell unquoted and are split at blanks, so a row writes its command
    // line as it would be typed; a value holding a space or a shell metacharacter would not arrive
    // whole.
    const std::string cmd = std::string(MKMODEL_PATH) + " " + args + " 2>/dev/null";
    const int status = std::system(cmd.c_str());
    // std::system gives a wait status, not an exit code. If no normal exit can be read from it the
    // result is -1, which matches none of the statuses 0, 1 and 2 that the rows expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// small_gpt on the command line
const char* const k_small_gpt = "--n-vocab 16 --n-embd 8 --n-head 2 --n-layer 1 --n-ctx 16";

// Each row states one spec twice: as command-line arguments and as a function that calls the
// library in this process. The two files must agree byte for byte, so anything a row leaves out on
// both sides also compares the command's defaults with the library's.
TEST(MkmodelCli, WritesWhatTheLibraryWrites) {
    TempDir dir;
    // the reference side quantizes with the half-precision tables set up
    hostlm_test::Context tables(1024);
    const std::string tiny = tiny_model_path();
    using Write = std::function<void(const std::string&)>;
    // Turns a format and an edit into a row's reference writer. The returned lambda captures by
    // value because both parameters are gone by the time the row loop calls it.
    auto gpt = [](int format, std::function<void(mkmodel::GptSpec&)> edit) -> Write {
        return [=](const std::string& path) {
            // The edit runs after small_gpt has filled the spec, so it can override any of the
            // small model's values, just as options given beside k_small_gpt do on the command
            // line.
            mkmodel::GptSpec s = small_gpt(format);
            edit(s);
            mkmodel::write_gpt_model(s, path);
        };
    };
    const struct Row {
        const char* what;
        std::string args;
        Write       write;
        // A row that omits this compares the main output file alone.
        bool        parts = false; // also OUT.1
    } rows[] = {
        {"GPT-J v1 F16", std::string("--format 100 --type f16 ") + k_small_gpt,
         gpt(100, [](mkmodel::GptSpec& s) { s.wtype = GGML_TYPE_F16; })},
        // a fresh process: the quantizer's half-precision tables must be set up
        {"GPT-J current q4_K", "--format 104 --type q4_K --n-embd 256 --n-vocab 16 --n-head 2 --n-layer 1",
         gpt(104, [](mkmodel::GptSpec& s) {
             // q4_K packs 256 values to a block, so a row of 8 could not be stored in it. This row
             // therefore spells out its sizes instead of using k_small_gpt.
             s.n_embd = 256;
             // The command gets no --n-ctx here, so the reference must replace small_gpt's 16 with
             // the 64 the command falls back on.
             s.n_ctx  = 64;
             s.wtype  = GGML_TYPE_Q4_K;
         })},
        {"GPT-2 without lm_head", std::string("--format 201 --no-lm-head --n-rot 3 --type f32 ") + k_small_gpt,
         gpt(201, [](mkmodel::GptSpec& s) { s.lm_head = false; s.n_rot = 3; })},
        {"NeoX 405, par_res 0, ftype 7", std::string("--format 405 --par-res 0 --file-type 7 ") + k_small_gpt,
         gpt(405, [](mkmodel::GptSpec& s) { s.par_res = 0; s.ftype = 7; })},
        {"MPT", std::string("--format 500 --alibi-bias 4 --clamp-kqv 6 --seed 9 ") + k_small_gpt,
         gpt(500, [](mkmodel::GptSpec& s) { s.alibi_bias_max = 4; s.clip_qkv = 6; s.seed = 9; })},
        {"every tensor edit", std::string("--format 104 ") + k_small_gpt +
             " --shape lm_head.weight=f16:8x16 --omit-tensor lm_head.bias --add-tensor x=f32:4"
             " --type-code transformer.wte.weight=9 --set-values transformer.ln_f.bias=nan"
             " --set-values transformer.h.0.attn.k_proj.weight=2@1 --vocab-entries 15",
         gpt(104, [](mkmodel::GptSpec& s) {
             // Same edit as lm_head.weight=f16:8x16: name, then type, then the extents in the
             // order given.
             s.edits.reshape_tensors = {{"lm_head.weight", GGML_TYPE_F16, {8, 16}}};
             s.edits.omit_tensors    = {"lm_head.bias"};
             s.edits.add_tensors     = {{"x", GGML_TYPE_F32, {4}}};
             s.edits.type_codes      = {{"transformer.wte.weight", 9}};
             // The trailing 1 is the "@1" of the second --set-values option; the first option has
             // no "@", and its entry leaves that field out too.
             s.edits.set_values      = {{"transformer.ln_f.bias", NAN}, {"transformer.h.0.attn.k_proj.weight", 2.0f, 1}};
             // One less than the 16 of --n-vocab, so the number of entries and the declared size
             // differ.
             s.vocab_entries         = 15;
         })},
        {"word edits and a cut", std::string("--format 203 --set-word 0=1 --set-word 2=77 --cut 300 ") + k_small_gpt,
         gpt(203, [](mkmodel::GptSpec& s) {
             s.edits.set_words = {{0, 1}, {2, 77}};
             s.edits.cut_at    = 300;
         })},
        {"RWKV 101 q8_0", "--format 301 --type q8_0 --n-vocab 40 --n-embd 32 --n-layer 1 --n-ff 64",
         [](const std::string& path) {
             // The format is not set although the command says 301, so the row passes only while
             // 301 is the default of RwkvSpec.
             mkmodel::RwkvSpec s;
             s.n_vocab = 40;
             s.n_embed = 32;
             s.n_layer = 1;
             s.n_ffn   = 64;
             s.wtype   = GGML_TYPE_Q8_0;
             mkmodel::write_rwkv_model(s, path);
         }},
        {"RWKV 100, data type word", "--format 300 --file-type 5 --n-vocab 40 --n-embd 8 --n-layer 1",
         [](const std::string& path) {
             mkmodel::RwkvSpec s;
             s.format    = 300;
             s.n_vocab   = 40;
             s.n_embed   = 8;
             s.n_layer   = 1;
             // For this format --file-type fills data_type, a field apart from the wtype that
             // --type sets in the row above.
             s.data_type = 5;
             mkmodel::write_rwkv_model(s, path);
         }},
        {"ggml with the LLaMA-2 pieces", "--format 1 --vocab llama2 --n-embd 8 --n-head 1 --n-layer 1 --n-mult 8",
         [](const std::string& path) {
             mkmodel::LlamaFileSpec s;
             s.format  = 1;
             s.vocab   = mkmodel::LegacyVocab::Llama2;
             s.n_embd  = 8;
             s.n_head  = 1;
             s.n_layer = 1;
             s.n_mult  = 8;
             mkmodel::write_llama_file(s, path);
         }},
        {"ggjt v3 of the shipped model, KV heads repeated", "--format 5 --repeat-kv --from-gguf " + tiny,
         [&](const std::string& path) {
             mkmodel::LlamaFileSpec s;
             // The model is read from the file, so no sizes are given. The format is left out as
             // well, which ties the default of LlamaFileSpec to the command's --format 5.
             s.from_gguf       = tiny;
             s.repeat_kv_heads = true;
             mkmodel::write_llama_file(s, path);
         }},
        {"ggjt v1 in two parts, GQA", "--format 3 --parts 2 --n-head 8 --n-head-kv 2 --n-rot 4 --vocab-entries 300",
         [](const std::string& path) {
             mkmodel::LlamaFileSpec s;
             s.format        = 3;
             // Two parts make two files, the second named after the first with ".1" added; the
             // true that closes this row has both compared.
             s.n_parts       = 2;
             s.n_head        = 8;
             s.n_head_kv     = 2;
             s.n_rot         = 4;
             s.vocab_entries = 300;
             mkmodel::write_llama_file(s, path);
         },
         true},
        {"ggla", "--format ggla --rank 2 --alpha 4 --seed 3 --lora-tensor layers.0.attention.wq.weight=64x64 "
                 "--lora-tensor output.weight=64x320 --set-word 1=2",
         [](const std::string& path) {
             mkmodel::LoraAdapter a;
             a.r     = 2;
             a.alpha = 4;
             // The 2 and 3 repeat --rank and --seed. Records are appended in the order of the
             // --lora-tensor options, since a different order would change the bytes.
             for (const auto& r : mkmodel::seeded_lora_pair("layers.0.attention.wq.weight", 64, 64, 2, 3)) a.records.push_back(r);
             for (const auto& r : mkmodel::seeded_lora_pair("output.weight", 64, 320, 2, 3)) a.records.push_back(r);
             mkmodel::write_lora_adapter(a, path);
             // The word edit is made on the finished file, so it has to follow write_lora_adapter;
             // {1, 2} is --set-word 1=2.
             mkmodel::edit_file(path, {{1, 2}});
         }},
        {"plain RWKV vocabulary", "--format rwkv-vocab --n-vocab 300 --final-newline",
         [](const std::string& path) { mkmodel::write_rwkv_vocab(path, mkmodel::gpt_vocab_texts(300), true); }},
        {"world RWKV vocabulary", "--format rwkv-world-vocab",
         [](const std::string& path) { mkmodel::write_rwkv_world_vocab(path, mkmodel::gpt_vocab_texts(65536)); }},
        {"GGUF, as before", "--arch falcon --n-embd 32 --type f16 --omit-tensor output.weight",
         [](const std::string& path) {
             // Without --format the command writes GGUF, so the reference goes through
             // write_model.
             mkmodel::ModelSpec s;
             s.arch         = "falcon";
             s.n_embd       = 32;
             s.wtype        = GGML_TYPE_F16;
             s.omit_tensors = {"output.weight"};
             mkmodel::write_model(s, path);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Every row reuses cli.bin and lib.bin. Stopping at a failed command keeps the comparison
        // from reading a file that an earlier row left behind.
        ASSERT_EQ(run(r.args + " " + dir.file("cli.bin")), 0) << r.args;
        r.write(dir.file("lib.bin"));
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files' bytes on a
        // mismatch.
        EXPECT_TRUE(legacy_test::read_bytes(dir.file("cli.bin")) == legacy_test::read_bytes(dir.file("lib.bin")));
        if (r.parts) {
            EXPECT_TRUE(legacy_test::read_bytes(dir.file("cli.bin.1")) == legacy_test::read_bytes(dir.file("lib.bin.1")));
        }
    }
}

// Status 2 goes with a command line whose options are refused; status 1 goes with options that are
// well formed but describe a model that cannot be written.
TEST(MkmodelCli, Refusals) {
    TempDir dir;
    // The leading blank separates the path from the arguments it is appended to.
    const std::string out = " " + dir.file("x.bin");
    const struct {
        const char* args;
        int         status;
        const char* what;
    } rows[] = {
        {"--format 105", 2, "no such format"},
        {"--format 5 --par-res 1", 2, "an option of another format"},
        {"--format 104 --from-gguf m.gguf", 2, "a LLaMA option for a GPT file"},
        {"--format 104 --file-type none", 2, "no file-type word is a GGUF choice"},
        {"--format 104 --set-values x", 2, "no value"},
        {"--format ggla --lora-tensor w=3", 2, "one extent"},
        {"--format 101 --type q8_0 --n-embd 32", 1, "blocks the v1 library has not"},
        {"--format 104 --omit-tensor nope", 1, "an edit of a missing tensor"},
    };
    // A non-fatal check, so one wrong status does not hide the rows after it.
    for (const auto& r : rows) EXPECT_EQ(run(std::string(r.args) + out), r.status) << r.what;
}

} // namespace
