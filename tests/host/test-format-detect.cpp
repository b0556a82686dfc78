// Format detection over crafted headers of every family, short and broken
// files, and GGUF files of several architectures with their metadata.
#include "host-fixture.h"
#include "llama-fixture.h"

namespace {

using host_test::Capture;
using host_test::write_bytes;
using host_test::write_words;

// The first word of a file, as a little-endian number. GGUF (0x46554747) lands in the file as the
// readable bytes 47 47 55 46, while GGML (0x67676d6c) lands reversed as "lmgg", which is why the
// crafted byte strings in the next test begin with "lm".
constexpr uint32_t GGML = 0x67676d6c, GGMF = 0x67676d66, GGJT = 0x67676a74, GGUF = 0x46554747;

// One header and the answer it must get. The words go to the file in order, magic first, so
// leaving words off the end makes a truncated file.
struct HeaderCase {
    std::vector<uint32_t> words;
    FileFormat            expected;
    const char*           what;
};

// After the ggml magic the second word, the vocabulary size, picks the family and with it the
// place of the later fields. Counting the magic as word 0, ftype is word 6 for GPT-2, word 7 for
// GPT-J and word 8 for NeoX, where word 7 is par_res. A new row has to keep to these positions, or
// it tests another field than its text says.
TEST(FormatDetect, LegacyHeaders) {
    // Several rows sit on both sides of a boundary. With par_res 1, ftype 1019 leaves 19 after
    // division by 1000 and gives FF_NEOX_4, while 1020 leaves 20 and falls back to FF_NEOX_2. The
    // truncated rows at the end stop just before a word that the family's decision needs, so the
    // answer must be unknown and not a guess from a stale value.
    const HeaderCase cases[] = {
        {{GGML, 32000, 0}, FF_LLAMA_1, "LLaMA vocabulary range"},
        {{GGML, 31998}, FF_LLAMA_1, "lower end of the LLaMA range"},
        {{GGML, 33000}, FF_LLAMA_1, "upper end of the LLaMA range"},
        {{GGML, 4096}, FF_MPT_1, "MPT d_model 4096"},
        {{GGML, 7168}, FF_MPT_1, "MPT d_model 7168"},
        {{GGML, 50400, 2048, 4096, 16, 28, 64, 1}, FF_GPTJ_1, "GPT-J ftype 1"},
        {{GGML, 50400, 2048, 4096, 16, 28, 64, 5}, FF_GPTJ_3, "GPT-J ftype 2-999"},
        {{GGML, 50400, 2048, 4096, 16, 28, 64, 1002}, FF_GPTJ_4, "GPT-J ftype 1000-1999"},
        {{GGML, 50400, 2048, 4096, 16, 28, 64, 2002}, FF_GPTJ_5, "GPT-J ftype 2000 and above"},
        {{GGML, 50257, 1024, 768, 12, 12, 1}, FF_GPT2_1, "GPT-2 ftype 0-1"},
        {{GGML, 50257, 1024, 768, 12, 12, 2}, FF_GPT2_2, "GPT-2 ftype 2-999"},
        {{GGML, 49157, 1024, 768, 12, 12, 1001}, FF_GPT2_3, "GPT-2 vocabulary 49157, ftype 1001"},
        {{GGML, 50257, 1024, 768, 12, 12, 2001}, FF_GPT2_4, "GPT-2 ftype 2001"},
        {{GGML, 49152, 4096, 2560, 32, 32}, FF_NEOX_6, "GPT-2-sized NeoX, no ftype read"},
        {{GGML, 49152, 4096, 2560, 32, 32, 2001}, FF_NEOX_6, "GPT-2-sized NeoX regardless of ftype"},
        {{GGML, 49152, 4096, 2560, 32, 24, 1}, FF_GPT2_1, "49152 with another shape is GPT-2"},
        {{GGML, 30000, 2048, 4096, 32, 16, 32, 1, 1}, FF_NEOX_6, "30000 is NeoX, not LLaMA"},
        {{GGML, 50432, 2048, 4096, 32, 16, 32, 2}, FF_NEOX_2, "par_res 2: 401, ftype not read"},
        {{GGML, 50432, 2048, 4096, 32, 16, 32, 0, 0}, FF_NEOX_7, "par_res 0, ftype 0"},
        {{GGML, 50432, 2048, 4096, 32, 16, 32, 1, 2}, FF_NEOX_2, "par_res 1, ftype 2"},
        {{GGML, 50432, 2048, 4096, 32, 16, 32, 1, 1020}, FF_NEOX_2, "ftype mod 1000 at 20"},
        {{GGML, 50432, 2048, 4096, 32, 16, 32, 0, 1019}, FF_NEOX_5, "ftype 1019, par_res 0"},
        {{GGML, 50432, 2048, 4096, 32, 16, 32, 1, 1019}, FF_NEOX_4, "ftype 1019, par_res 1"},
        {{GGML, 50432, 2048, 4096, 32, 16, 32, 0, 2003}, FF_NEOX_7, "ftype 2003, par_res 0"},
        {{GGML, 50432, 2048, 4096, 32, 16, 32, 1, 9000}, FF_NEOX_6, "ftype 9000 is in the range"},
        {{GGML, 50432, 2048, 4096, 32, 16, 32, 0, 9001}, FF_NEOX_2, "ftype above 9000: (f|p) > 1"},
        {{GGMF, 1}, FF_LLAMA_2, "ggmf version 1: legacy LLaMA"},
        {{GGMF, 100}, FF_RWKV_1, "ggmf version 100: RWKV"},
        {{GGMF, 101}, FF_RWKV_2, "ggmf version 101: RWKV"},
        {{GGJT, 1, 7}, FF_LLAMA_3, "ggjt version 1"},
        {{GGJT, 2}, FF_LLAMA_4, "ggjt version 2"},
        {{GGJT, 3}, FF_LLAMA_5, "ggjt version 3"},
        {{GGJT, 9}, FF_LLAMA_5, "ggjt later versions"},
        {{0x12345678, 1, 2}, FF_UNKNOWN, "unknown magic"},
        // Short headers: the words detection needs are missing.
        {{}, FF_UNKNOWN, "empty file"},
        {{GGML}, FF_UNKNOWN, "ggml magic alone"},
        {{GGML, 50400, 2048, 4096}, FF_UNKNOWN, "GPT-J header cut before ftype"},
        {{GGML, 50257, 1024, 768}, FF_UNKNOWN, "GPT-2 header cut before n_layer"},
        {{GGML, 50257, 1024, 768, 12, 12}, FF_UNKNOWN, "GPT-2 header cut before ftype"},
        {{GGML, 50432, 2048, 4096}, FF_UNKNOWN, "NeoX header cut before par_res"},
        {{GGML, 50432, 2048, 4096, 32, 16, 32, 1}, FF_UNKNOWN, "NeoX header cut before ftype"},
        {{GGMF}, FF_UNKNOWN, "ggmf without version"},
        {{GGJT}, FF_UNKNOWN, "ggjt without version"},
    };
    hostlm_test::TempDir dir;
    for (const HeaderCase& c : cases) {
        // The same name serves each row, so write_words has to replace the old content. Appended
        // words would leave the first row's magic in charge of the later answers.
        const std::string path = dir.file("model.bin");
        write_words(path, c.words);
        // Marker values that differ from the record's defaults, 2048 and 0. A call that reset the
        // record to its defaults would therefore fail the checks below, just like one that stored
        // header fields in it.
        FileFormatExtraMeta meta{111, 222, 3.0f};
        Capture             quiet;
        const FileFormat    got = check_file_format(path, &meta);
        // The capture ends before the checks, so that the text of a failed expectation reaches the
        // console and does not mix with the output under test.
        quiet.finish();
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_EQ(quiet.out(), "") << c.what;
        // Only GGUF files write the meta record.
        EXPECT_EQ(meta.n_ctx_train, 111) << c.what;
        EXPECT_EQ(meta.file_version, 222) << c.what;
    }
}

// These files fail at different depths: before a whole magic word, inside the word after it, and
// inside the GGUF container once the magic has matched. Each must end in the unknown format with
// the record's default length still in place.
TEST(FormatDetect, ShortAndBrokenFiles) {
    hostlm_test::TempDir dir;
    const struct {
        // A std::string and not a char pointer, because the GGUF rows hold zero bytes. Their
        // explicit lengths matter too: without the 8, the text would end at the first zero, after
        // 5 bytes. The last row is 9 + 15 = 24 bytes, a complete GGUF version 3 header: magic,
        // version, a tensor count of 1 whose low byte is the \x01, and a key count of 0. The file
        // then ends where the tensor info should start.
        std::string bytes;
        const char* what;
    } cases[] = {
        {"lm", "shorter than a magic word"},
        {"lmggx", "ggml magic and one byte"},
        {"GGUF", "GGUF magic alone"},
        {std::string("GGUF\x03\0\0\0", 8) + "garbage!", "GGUF magic over a broken container"},
        {std::string("GGUF\x03\0\0\0\x01", 9) + std::string(15, '\0'),
         "GGUF whose one tensor info is missing"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("broken.bin");
        write_bytes(path, c.bytes);
        FileFormatExtraMeta meta;
        // With true the capture takes the error stream as well. Nothing is asserted about the
        // messages here, so their wording may change without breaking this test.
        Capture             quiet(true);
        const FileFormat    got = check_file_format(path, &meta);
        quiet.finish();
        EXPECT_EQ(got, FF_UNKNOWN) << c.what;
        EXPECT_EQ(meta.n_ctx_train, 2048) << c.what;
    }
}

// A file that cannot be opened is reported on the error stream, with the path in the message, and
// gives the unknown format. The default-constructed record must keep its 2048 and 0.
TEST(FormatDetect, MissingFile) {
    FileFormatExtraMeta meta;
    Capture             cap(true);
    EXPECT_EQ(check_file_format("/nonexistent/model.bin", &meta), FF_UNKNOWN);
    EXPECT_EQ(cap.err(), "check_file_format: failed to open '/nonexistent/model.bin'\n");
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(meta.n_ctx_train, 2048);
    EXPECT_EQ(meta.file_version, 0);
}

// One generated GGUF file with the answer, the exact printed text and the record it must lead to.
// Because detection starts from {1, 2, 3.0}, an expected length of 1 or base of 3.0 means that the
// field must not be written.
struct GgufCase {
    mkmodel::ModelSpec spec;
    FileFormat         expected;
    std::string        printed;
    FileFormatExtraMeta meta; // after detection from {1, 2, 3.0}
    const char*        what;
};

// A one-layer model, which keeps the generated file small. Fields not set here keep the defaults
// of ModelSpec, and the cases below change single keys on top of this.
mkmodel::ModelSpec spec_of(const std::string& arch, uint32_t n_ctx, float base) {
    mkmodel::ModelSpec s;
    s.arch           = arch;
    s.n_ctx          = n_ctx;
    s.rope_freq_base = base;
    s.n_layer        = 1;
    return s;
}

TEST(FormatDetect, GgufArchitecturesAndMeta) {
    std::vector<GgufCase> cases;
    cases.push_back({spec_of("llama", 4096, 500000.0f), FF_LLAMA_GGUF, "", {4096, 3, 500000.0f},
                     "llama: 6 with its trained length and base"});
    cases.push_back({spec_of("falcon", 2048, 10000.0f), FF_FALCON_GGUF,
                     "\nDetected GGUF FALCON format.\n", {2048, 3, 10000.0f},
                     "falcon: 600 with its metadata"});
    // An architecture without its own format still counts as a GGUF file: the error goes to the
    // output, but the answer is the LLaMA one, not the unknown format.
    cases.push_back({spec_of("starcoder", 8192, 10000.0f), FF_LLAMA_GGUF,
                     "\nERROR: Detected unimplemented GGUF Arch: starcoder\n", {8192, 3, 3.0f},
                     "another architecture still answers 6 and fills the record (no RoPE key)"});
    {
        // Here 0.0 stands for "no trained base". The automatic RoPE choice takes the larger of its
        // table value and the trained base, so a 0.0 leaves the table in charge.
        GgufCase c{spec_of("llama", 1024, 10000.0f), FF_LLAMA_GGUF, "", {1024, 3, 0.0f},
                   "a RoPE base of 1.0 gives 0.0"};
        // Sets the key again over the 10000 given to spec_of. The expected 0.0 relies on this
        // value winning.
        c.spec.set_keys.push_back({"llama.rope.freq_base", GGUF_TYPE_FLOAT32, GGUF_TYPE_COUNT, "1.0"});
        cases.push_back(c);
    }
    {
        GgufCase c{spec_of("llama", 1024, 10000.0f), FF_LLAMA_GGUF, "", {1, 2, 3.0f},
                   "keys of another type count as missing, but the version is set"};
        // The version comes from the container's header and not from a typed key, so it changes
        // from 2 to 3 although both keys below are unusable.
        c.meta.file_version = 3;
        c.spec.retype_keys.push_back({"llama.context_length", GGUF_TYPE_STRING});
        // An integer is a number too, yet it is not converted: the base stays at 3.0 as if the key
        // were absent.
        c.spec.retype_keys.push_back({"llama.rope.freq_base", GGUF_TYPE_UINT32});
        cases.push_back(c);
    }
    {
        GgufCase c{spec_of("llama", 1024, 10000.0f), FF_LLAMA_GGUF, "", {1024, 2, 10000.0f},
                   "version 2 container"};
        c.spec.gguf_version = 2;
        cases.push_back(c);
    }
    {
        // Unlike the starcoder row, where the name is unfamiliar but present, a missing name
        // leaves even the version at 2.
        GgufCase c{spec_of("llama", 1024, 10000.0f), FF_LLAMA_GGUF,
                   "\nERROR: Detected unimplemented GGUF Arch: \n", {1, 2, 3.0f},
                   "no architecture key: empty name, record untouched"};
        c.spec.omit_keys.push_back("general.architecture");
        cases.push_back(c);
    }

    hostlm_test::TempDir dir;
    for (const GgufCase& c : cases) {
        const std::string   path = llama_test::write_model(dir, c.spec);
        FileFormatExtraMeta meta{1, 2, 3.0f};
        Capture             cap;
        const FileFormat    got = check_file_format(path, &meta);
        // Ends the capture before the second call below, whose repeated message must not be
        // counted.
        cap.finish();
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_EQ(cap.out(), c.printed) << c.what;
        EXPECT_EQ(meta.n_ctx_train, c.meta.n_ctx_train) << c.what;
        EXPECT_EQ(meta.file_version, c.meta.file_version) << c.what;
        EXPECT_EQ(meta.rope_freq_base_train, c.meta.rope_freq_base_train) << c.what;
        // Without a record only the answer comes.
        EXPECT_EQ(check_file_format(path, nullptr), c.expected) << c.what;
    }
}

TEST(FormatDetect, ShippedModel) {
    FileFormatExtraMeta meta;
    EXPECT_EQ(check_file_format(host_test::tiny_model_path(), &meta), FF_LLAMA_GGUF);
    EXPECT_EQ(meta.file_version, 3);
}

} // namespace
