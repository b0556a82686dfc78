// Writes the seed corpus of every fuzz driver under OUT/<driver>/: small
// models of each architecture and of every legacy format the host detects,
// exported graphs, session files and state blobs of the small model, LoRA
// adapters for it, the same for the legacy LLaMA runtimes, texts, grammars,
// host requests, and RWKV models and vocabulary files. Everything is made
// here with the project's own writers.
#include "fuzz-support.h"
#include "ggml.h"
#include "legacy-writer.h"
#include "vocab-sources.h"
#include "llama_v2.h"
#include "llama_v3.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string out_dir;

// The result of mkdir is ignored because the folder exists from a driver's second seed on; if it
// could not be made, the write in write_seed fails and throws.
std::string dir_of(const std::string& target) {
    const std::string d = out_dir + "/" + target;
    mkdir(d.c_str(), 0755);
    return d;
}

void write_seed(const std::string& target, const std::string& name, const std::string& bytes) {
    const std::string path = dir_of(target) + "/" + name;
    if (!hostlm_fuzz::write_file(path, (const uint8_t*)bytes.data(), bytes.size())) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string read_file(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) throw std::runtime_error("cannot read " + path);
    std::string bytes;
    char        buf[65536];
    size_t      n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes.append(buf, n);
    fclose(f);
    return bytes;
}

// Small models of every architecture the runtime knows, two of them F16.
void models() {
    struct Row {
        const char*    arch;
        ggml_type      wtype;
        mkmodel::Vocab vocab;
    };
    // The seed's name is built from architecture and type, as in llama-f32.gguf and
    // llama-f16.gguf. A new row needs a pair not yet listed, or it overwrites an earlier seed.
    const Row rows[] = {
        {"llama", GGML_TYPE_F32, mkmodel::Vocab::Default},   {"llama", GGML_TYPE_F16, mkmodel::Vocab::Bpe},
        {"falcon", GGML_TYPE_F16, mkmodel::Vocab::Default},  {"baichuan", GGML_TYPE_F32, mkmodel::Vocab::Default},
        {"mpt", GGML_TYPE_F32, mkmodel::Vocab::Default},     {"starcoder", GGML_TYPE_F32, mkmodel::Vocab::Default},
        {"bloom", GGML_TYPE_F32, mkmodel::Vocab::Default},   {"refact", GGML_TYPE_F32, mkmodel::Vocab::Default},
        {"persimmon", GGML_TYPE_F16, mkmodel::Vocab::Default},
    };
    for (const Row& r : rows) {
        // The spec starts afresh for every row, so persimmon's settings do not reach a row added
        // after it. The other rows have 8 / 2 = 4 values per head, persimmon 64.
        mkmodel::ModelSpec spec = hostlm_fuzz::small_model_spec();
        spec.arch               = r.arch;
        spec.wtype              = r.wtype;
        spec.vocab              = r.vocab;
        spec.n_layer            = 1;
        spec.n_embd             = 8;
        spec.n_ff               = 16;
        if (spec.arch == "persimmon") { // its q/k norms hold 64 values
            spec.n_head = 1;
            spec.n_embd = 64;
        }
        const std::string path = hostlm_fuzz::scratch_path("seed-model.gguf");
        mkmodel::write_model(spec, path);
        const std::string bytes = read_file(path);
        const std::string name  = std::string(r.arch) + "-" + ggml_type_name(r.wtype) + ".gguf";
        write_seed("gguf", name, bytes);
        write_seed("model-load", name, bytes);
        write_seed("host-load", name, bytes);
        remove(path.c_str());
    }
}

// The host's load road: a small file of every legacy format code detection
// gives, written with the legacy writers (the GGUF ones come from models()),
// a few files that once ended the process (the names say how), and the list
// of the codes in OUT/host-load.formats, which every run of the driver must
// detect.
void host_load_legacy() {
    // Every writer below writes to this one path and seed reads it back, so seed must be called
    // right after the writer whose file it is to keep.
    const std::string path = hostlm_fuzz::scratch_path("seed-legacy.bin");
    std::vector<int>  codes;
    auto seed = [&](const std::string& name, int detected) {
        write_seed("host-load", name, read_file(path));
        // A code is listed once: gpt-104 and the two header-only files all detect as 104 and add
        // one line. A 0 would write the seed without listing a code.
        if (detected != 0 && std::find(codes.begin(), codes.end(), detected) == codes.end()) codes.push_back(detected);
    };

    // GPT families. Detection knows GPT-J and GPT-2 by their vocabularies'
    // sizes: their texts are short, and the loader zeroes the token
    // matrices the files leave out.
    auto gpt = [](int format, uint32_t n_vocab, ggml_type wtype) {
        mkmodel::GptSpec s;
        s.format  = format;
        s.n_embd  = 32;
        s.n_head  = 1; // v1 heads hold multiples of 32 values
        s.n_layer = 1;
        s.n_ctx   = 16;
        s.wtype   = wtype;
        if (n_vocab > 0) {
            // resize pads the 256 texts with empty ones up to the size detection looks for: 50400
            // - 256 = 50144 of them for GPT-J, 50001 for GPT-2.
            s.vocab = mkmodel::gpt_vocab_texts(256);
            s.vocab.resize(n_vocab);
        } else {
            s.n_vocab = 64;
        }
        return s;
    };
    const struct {
        int       format;
        uint32_t  n_vocab; // 0: a small vocabulary
        ggml_type wtype;   // for the header's ftype: v2 codes 2-999 are taken for 102 and 201
        int       detected;
    } gpt_files[] = {
        {100, 50400, GGML_TYPE_F32, 100},  {102, 50400, GGML_TYPE_Q4_0, 102}, {103, 50400, GGML_TYPE_F16, 103},
        {104, 50400, GGML_TYPE_F16, 104},  {200, 50257, GGML_TYPE_F16, 200},  {201, 50257, GGML_TYPE_Q4_0, 201},
        {202, 50257, GGML_TYPE_F16, 202},  {203, 50257, GGML_TYPE_F32, 203},  {401, 0, GGML_TYPE_Q4_0, 401},
        {403, 0, GGML_TYPE_F16, 403},      {404, 0, GGML_TYPE_F16, 404},      {405, 0, GGML_TYPE_F32, 405},
        {406, 0, GGML_TYPE_F16, 406},
    };
    for (const auto& f : gpt_files) {
        mkmodel::GptSpec s = gpt(f.format, f.n_vocab, f.wtype);
        // The format code tells the family and with it the tensor names: below 200 GPT-J, 200 to
        // 299 GPT-2. At 50400 tokens and width 32 a single F32 token matrix would take 50400 * 32
        // * 4 = 6451200 bytes. The 4xx files have 64 tokens and keep all their tensors.
        if (f.format < 200) {
            s.edits.omit_tensors = {"transformer.wte.weight", "lm_head.weight", "lm_head.bias"};
        } else if (f.format < 300) {
            s.edits.omit_tensors = {"model/wte"};
            if (f.format != 200) s.edits.omit_tensors.push_back("model/lm_head"); // v1 files have none
        }
        mkmodel::write_gpt_model(s, path);
        seed("gpt-" + std::to_string(f.format), f.detected);
    }
    {
        // MPT is known by a width of 4096: its file holds no tensors
        mkmodel::GptSpec s = gpt(500, 0, GGML_TYPE_Q4_0);
        s.n_embd           = 4096;
        s.n_head           = 32;
        // gpt_tensors is called once, before the first name is added. Without this list a 64 by
        // 4096 F32 matrix alone would take 1 MiB.
        for (const mkmodel::TensorSpec& t : mkmodel::gpt_tensors(s)) s.edits.omit_tensors.push_back(t.name);
        mkmodel::write_gpt_model(s, path);
        seed("gpt-500", 500);
    }
    for (const uint32_t layers : {2u, 420u}) {
        // a GPT-J header and vocabulary alone walk the retry chain on zeroed
        // weights; more layers than the graph holds once aborted the first
        // evaluation
        mkmodel::GptSpec s = gpt(104, 50400, GGML_TYPE_F16);
        // Set before gpt_tensors runs, as the names to leave out come from this spec; set later,
        // the list could miss the added layers.
        s.n_layer          = layers;
        for (const mkmodel::TensorSpec& t : mkmodel::gpt_tensors(s)) s.edits.omit_tensors.push_back(t.name);
        mkmodel::write_gpt_model(s, path);
        seed("gpt-104-header-only-" + std::to_string(layers) + "-layers", 104);
    }

    // RWKV, both file versions
    for (const int format : {300, 301}) {
        mkmodel::RwkvSpec s;
        s.format  = format;
        s.n_vocab = 64;
        s.n_embed = 32;
        s.n_layer = 1;
        s.n_ffn   = 32;
        mkmodel::write_rwkv_model(s, path);
        seed("rwkv-" + std::to_string(format), format);
    }

    // Legacy LLaMA: "ggml" (known by its 32,000 tokens), "ggmf", "ggjt" v1-3
    for (const int format : {1, 2, 3, 4, 5}) {
        mkmodel::LlamaFileSpec s;
        s.format  = format;
        // 32000 tokens at width 4 make an F16 embedding matrix of 32000 * 4 * 2 = 256000 bytes;
        // width 16 would make it four times that.
        s.n_embd  = format == 1 ? 4 : 16;
        s.n_head  = 2;
        s.n_layer = 1;
        if (format == 1) {
            s.tokens = mkmodel::gpt_vocab_texts(256);
            s.tokens.resize(32000);
        }
        s.wtype = GGML_TYPE_F16;
        mkmodel::write_llama_file(s, path);
        seed("llama-" + std::to_string(format), format);
        if (format == 2 || format == 5) {
            // an ftype word no enumeration names, for each runtime
            s.ftype = 128;
            mkmodel::write_llama_file(s, path);
            seed("llama-" + std::to_string(format) + "-ftype-128", format);
        }
    }
    remove(path.c_str());

    // Codes stand in the order they were first seeded: 100 to 406, 500, 300, 301, then 1 to 5. The
    // driver's report is in ascending order and can hold GGUF codes too, so the two compare as
    // sets, not byte by byte.
    std::string list;
    for (const int code : codes) list += std::to_string(code) + "\n";
    // Placed beside the driver folders, not inside host-load, where it would count as one more
    // seed.
    const std::string formats = out_dir + "/host-load.formats";
    if (!hostlm_fuzz::write_file(formats, (const uint8_t*)list.data(), list.size())) {
        throw std::runtime_error("cannot write " + formats);
    }
}

// Session files and blobs of the small model after a short decode.
void sessions() {
    llama_model_params mp = llama_model_default_params();
    mp.progress_callback  = [](float, void*) {};
    llama_model*   model  = llama_load_model_from_file(hostlm_fuzz::small_model_path().c_str(), mp);
    llama_context* ctx    = llama_new_context_with_model(model, hostlm_fuzz::small_context_params());
    if (ctx == nullptr) throw std::runtime_error("the small model does not load");

    std::vector<llama_token> tokens = {1, 40, 77, 200, 5};
    // The empty round has to come first: both rounds share one context, and nothing clears the
    // cells that the second round's decode fills.
    for (size_t n : {(size_t)0, tokens.size()}) {
        if (n > 0 && llama_decode(ctx, llama_batch_get_one(tokens.data(), (int32_t)n, 0, 0)) != 0) {
            llama_free(ctx);
            llama_free_model(model);
            throw std::runtime_error("the small model does not decode");
        }
        const std::string suffix = std::to_string(n) + "-tokens";
        const std::string path   = hostlm_fuzz::scratch_path("seed.session");
        llama_save_session_file(ctx, path.c_str(), tokens.data(), n);
        // The leading byte is the driver's choice of reader. It is built with a count because a
        // zero in a string literal would end the text there.
        write_seed("session", "file-" + suffix, std::string(1, '\0') + read_file(path));
        remove(path.c_str());

        // The state size only sizes the buffer; the copy returns what it wrote, and the blob is
        // cut to that. The same blob goes out under choice 1, where the driver passes its length,
        // and 2, where it does not.
        std::string blob(llama_get_state_size(ctx), '\0');
        blob.resize(llama_copy_state_data(ctx, (uint8_t*)&blob[0]));
        write_seed("session", "blob-" + suffix, std::string(1, '\1') + blob);
        write_seed("session", "exported-" + suffix, std::string(1, '\2') + blob);
    }
    llama_free(ctx);
    llama_free_model(model);
}

// Adapters of the small model's attention weights.
void adapters() {
    const mkmodel::ModelSpec spec = hostlm_fuzz::small_model_spec();
    const int32_t            n    = (int32_t)spec.n_embd;
    mkmodel::LoraAdapter     a;
    // The rank must match the first dimension of the factors below. Their product is 2 * 0.125 *
    // 0.125 = 0.03125 in every place before scaling, so the adapter does change the weights.
    a.r = 2;
    for (const char* w : {"blk.0.attn_q.weight", "blk.1.attn_v.weight"}) {
        const std::vector<float> factor((size_t)(2 * n), 0.125f);
        a.records.push_back({std::string(w) + ".loraA", {2, n}, factor});
        a.records.push_back({std::string(w) + ".loraB", {2, n}, factor});
    }
    const std::string path = hostlm_fuzz::scratch_path("seed.lora");
    mkmodel::write_lora_adapter(a, path);
    write_seed("lora", "two-pairs", read_file(path));
    // Keeps the loraA and loraB records of blk.0.attn_q.weight; this relies on the loop pushing
    // each pair together.
    a.records.resize(2);
    mkmodel::write_lora_adapter(a, path);
    write_seed("lora", "one-pair", read_file(path));
    remove(path.c_str());
}

// Exported graphs: element-wise work, a product, and every kind of view.
void graphs() {
    // A 16 MiB pool that ggml allocates itself. The last field, no_alloc, must be false because
    // filled writes straight into the tensors' data. Tensors and graphs go with the pool at
    // ggml_free.
    ggml_init_params params = {16 << 20, nullptr, false};
    ggml_context*    ctx    = ggml_init(params);
    auto             filled = [ctx](std::vector<int64_t> ne) {
        ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, (int)ne.size(), ne.data());
        for (int64_t i = 0; i < ggml_nelements(t); ++i) ((float*)t->data)[i] = 0.25f * (float)(i % 7);
        return t;
    };
    ggml_tensor* a   = filled({8, 6});
    ggml_tensor* b   = filled({8});
    ggml_tensor* sum = ggml_add(ctx, a, b);
    // View offsets and strides are in bytes. The nested 1D views start 8 / 4 = 2 and then 16 / 4 =
    // 4 elements further, so they show elements 6 to 11 of sum, across its row end at 8. The 2D
    // view steps by a whole row and starts 4 bytes in: columns 1 to 3 of rows 0 to 3. The reshape
    // keeps the count, 4 * 2 * 6 = 48.
    ggml_tensor* outs[] = {
        ggml_sqr(ctx, a),
        ggml_soft_max(ctx, ggml_mul_mat(ctx, sum, a)),
        ggml_cont(ctx, ggml_transpose(ctx, sum)),
        ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, sum, 4, 2, 6), 1, 0, 2, 3)),
        ggml_sqr(ctx, ggml_view_1d(ctx, ggml_view_1d(ctx, sum, 24, 8), 6, 16)),
        ggml_scale(ctx, ggml_cont(ctx, ggml_view_2d(ctx, sum, 3, 4, sum->nb[1], 4)), ggml_new_f32(ctx, 3.0f)),
    };
    for (size_t i = 0; i < sizeof(outs) / sizeof(outs[0]); ++i) {
        // Each output gets a graph of its own with just the nodes it depends on, exported without
        // being computed.
        ggml_cgraph* g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, outs[i]);
        const std::string path = hostlm_fuzz::scratch_path("seed.ggml");
        FILE*             keep = stdout;
        stdout                 = fopen("/dev/null", "w"); // the export prints its tables
        ggml_graph_export(g, path.c_str());
        fclose(stdout);
        stdout = keep;
        write_seed("graph-import", "graph-" + std::to_string(i), read_file(path));
        remove(path.c_str());
    }
    ggml_free(ctx);
}

// Tokenizer seeds, every sample under four flag bytes: 0 and 1 choose the SentencePiece and the
// BPE vocabulary, 6 and 7 the same two with the begin token and special texts on (6 = 2 + 4). The
// counter runs on across samples, so eight samples give text-0 to text-31.
void texts() {
    // The "broken" sample is not valid UTF-8: a byte that cannot occur, a lone continuation byte,
    // a three-byte sequence one byte short, and a lead byte at the very end.
    const char* const samples[] = {
        "Hello world", " Hello  world! 123", "don't we're 'sup", "caf\xc3\xa9 na\xc3\xafve \xe2\x82\xac",
        "<s>a</s><|endoftext|>", "x\xd9\xa3\xd9\xa4y\n\n\t", "\xff\x80 broken \xe2\x82 utf-8 \xc3",
        "\xf0\x9f\x98\x80 emoji",
    };
    int i = 0;
    for (const char* s : samples) {
        for (int flags : {0, 1, 6, 7}) {
            write_seed("tokenizer", "text-" + std::to_string(i++), std::string(1, (char)flags) + s);
        }
    }
}

// Token maps as a GPT-2 encoder.json writes them, and near misses.
void token_maps() {
    std::string encoder = "{";
    // The 94 characters from ! to ~ get the ids 0 to 93, so A (65) becomes 32. A quote or
    // backslash is escaped, or the key would not end where it should.
    for (int b = 33; b < 127; ++b) {
        const std::string c(1, (char)b);
        encoder += "\"" + (b == '"' || b == '\\' ? "\\" + c : c) + "\": " + std::to_string(b - 33) + ", ";
    }
    encoder += "\"\\u0120the\": 262, \"\\u010a\": 198, \"\\u00c3\\u00a9\": 2634, \"<|endoftext|>\": 50256}";
    // The driver uses all the bytes twice, as the map file and as the prompt, so the text after
    // the brace gives the tokenizer words and a special token to cut.
    write_seed("json", "encoder", encoder + " Hello world<|endoftext|>!");
    write_seed("json", "spaced", "{ \"a\" : 1 , \"b\" : \"2\" }\n");
    // Holds the lowest 32-bit integer, one more than the highest, and an object and array inside a
    // map meant to be flat.
    write_seed("json", "nested", "{\"n\": {\"m\": [1, 2]}, \"k\": -2147483648, \"j\": 2147483648}");
    write_seed("json", "cut", "{\"a\": 1, \"b\\");
}

void grammars() {
    struct Row {
        const char* name;
        std::string grammar;
        std::string texts; // 0x01-separated
    };
    // A hex escape takes all the hex digits that follow, so literals are split after \x01 where an
    // a comes next: \x01aa would be one escape. The json row's pieces cut a key in two and a
    // two-byte character between its bytes.
    const Row rows[] = {
        {"json",
         "root ::= object\nvalue ::= object | array | string | number | (\"true\" | \"false\" | \"null\") ws\n"
         "object ::= \"{\" ws ( member ( \",\" ws member )* )? \"}\" ws\nmember ::= string \":\" ws value\n"
         "array ::= \"[\" ws ( value ( \",\" ws value )* )? \"]\" ws\n"
         "string ::= \"\\\"\" ( [^\"\\\\\\x00-\\x1f] | \"\\\\\" ( [\"\\\\/bfnrt] | \"u\" hex hex hex hex ) )* \"\\\"\" ws\n"
         "hex ::= [0-9a-fA-F]\nnumber ::= \"-\"? ( \"0\" | [1-9] [0-9]* ) ( \".\" [0-9]+ )? ws\nws ::= [ \\t\\n]*\n",
         "{\x01\"ke\x01y\": \x01[1, \x01\"\xc3\x01\xa9\"]}"},
        {"repeats", "root ::= [a]++++++", "a\x01" "aa\x01" "aaa"},
        {"alternates", "root ::= ([a-z ] | [a-z ] | [a-z ])*", "hello\x01 world"},
        {"nesting", "root ::= \"a\" root \"b\" | \"a\" root \"c\" | \"\"", "a\x01" "a\x01" "ab"},
        {"sets", "root ::= [^a-z\\u2019] [\\x41-\\x5A]? \"\\U0001F600\" # comment\n", "\xe2\x80\x99\x01Q"},
        {"rules", "root ::= x y\nx ::= \"x\" | \"\"\ny ::= ( \"y\" x )+ \"\\n\"\n", "xy\x01y\x01\n"},
    };
    for (const Row& r : rows) write_seed("grammar", r.name, r.grammar + std::string(1, '\0') + r.texts);
}

void requests() {
    // The header goes in as its raw memory, which the driver copies back: 23 four-byte fields and
    // 4 single bytes, 96 bytes in all. A change to the struct shifts what existing seeds mean, so
    // they must be made again.
    auto encode = [](const hostlm_fuzz::host_request_header& h, const std::vector<std::string>& texts) {
        std::string bytes((const char*)&h, sizeof(h));
        for (const std::string& t : texts) bytes += t + std::string(1, '\0');
        return bytes;
    };
    hostlm_fuzz::host_request_header h;
    memset(&h, 0, sizeof(h));
    h.seed               = 1;
    h.max_context_length = 64;
    h.max_new_tokens     = 4;
    h.temperature        = 0.7f;
    h.top_k              = 40;
    h.top_p              = 0.9f;
    h.typical_p          = 1.0f;
    h.tail_free_z        = 1.0f;
    h.repetition_penalty = 1.1f;
    h.repetition_range   = 16;
    h.mirostat_tau       = 5.0f;
    h.mirostat_eta       = 0.1f;
    h.stream             = 1;
    write_seed("host-request", "plain", encode(h, {"You may", ""}));
    // The empty second text holds the grammar's place; without it " the" would be read as the
    // grammar and not as the first stop string.
    write_seed("host-request", "stops", encode(h, {"You may", "", " the", "\n"}));
    write_seed("host-request", "grammar", encode(h, {"Answer:", "root ::= [a-z ]+ \".\""}));
    hostlm_fuzz::host_request_header m = h;
    m.mirostat                         = 2;
    m.temperature                      = 0.0f;
    m.allow_eos_token                  = 1;
    write_seed("host-request", "mirostat", encode(m, {"The license", ""}));
    hostlm_fuzz::host_request_header o = h;
    const int32_t order[7]             = {6, 0, 1, 3, 4, 2, 5};
    memcpy(o.sampler_order, order, sizeof(order));
    o.sampler_count = 7;
    o.min_p         = 0.05f;
    o.top_a         = 0.2f;
    write_seed("host-request", "order", encode(o, {"Copyright (c)", ""}));
}

} // namespace

// RWKV: small version-101 models, F32 and Q8_0, version-100 ones, F32 and
// Q4_0, and both vocabulary files.
void rwkv() {
    const std::string path = hostlm_fuzz::scratch_path("seed-rwkv.bin");
    const struct {
        int       format;
        ggml_type type;
    } files[] = {{301, GGML_TYPE_F32}, {301, GGML_TYPE_Q8_0}, {300, GGML_TYPE_F32}, {300, GGML_TYPE_Q4_0}};
    for (const auto& f : files) {
        mkmodel::RwkvSpec s;
        s.format  = f.format;
        s.n_vocab = 20;
        // The width is a multiple of 32 because Q8_0 and Q4_0 store rows in blocks of 32 values.
        s.n_embed = 32;
        s.n_layer = 1;
        s.n_ffn   = 32;
        s.wtype   = f.type;
        mkmodel::write_rwkv_model(s, path);
        const std::string name = std::string("model-") + (f.format == 300 ? "v100-" : "") + ggml_type_name(f.type);
        // Choice byte 0 means a model file and also picks Q4_0 for the older quantizer, as 0 / 3 %
        // 6 = 0.
        write_seed("rwkv", name, std::string(1, '\0') + read_file(path));
    }
    remove(path.c_str());
    write_seed("rwkv", "vocab", std::string(1, '\1') + "\xc4\xa0the\na\n\xc3\x83\xc2\xa1\n");
    // The choice byte is a string of its own: in one literal, \2 followed by 4 would be read as
    // the octal escape \24. The lines include one of odd length and an empty one, and the last has
    // no newline.
    write_seed("rwkv", "world-vocab", std::string(1, '\2') + "48656c6c6f\n414\n\n20");
}

// The legacy LLaMA driver's inputs: adapters of the legacy small model's
// attention weights for both runtimes, with and without a base, and a
// session file and a state blob of each runtime after a few tokens.
void legacy_llama() {
    mkmodel::LlamaFileSpec spec;
    // Taken from a default spec because legacy_model_path starts from one too and changes the
    // format alone, so the factors fit both files.
    const int32_t          n = (int32_t)spec.n_embd;
    mkmodel::LoraAdapter   a;
    a.r = 2;
    for (const char* w : {"layers.0.attention.wq.weight", "layers.1.attention.wv.weight"}) {
        const std::vector<float> factor((size_t)(2 * n), 0.125f);
        a.records.push_back({std::string(w) + ".loraA", {2, n}, factor});
        a.records.push_back({std::string(w) + ".loraB", {2, n}, factor});
    }
    const std::string path = hostlm_fuzz::scratch_path("seed.legacy");
    mkmodel::write_lora_adapter(a, path);
    // Read before the sessions below, which reuse the path for their own files.
    const std::string adapter = read_file(path);
    // Modes 0 and 1 go to v3, 2 and 3 to v2; the odd ones add the model file as base.
    for (char mode : {'\0', '\1', '\2', '\3'}) {
        write_seed("legacy-llama", "adapter-" + std::to_string((int)mode), std::string(1, mode) + adapter);
    }

    const llama_v3_token tokens[] = {1, 17, 42, 99};
    {
        const llama_v3_context_params p = hostlm_fuzz::legacy_v3_context_params();
        llama_v3_model*   model = llama_v3_load_model_from_file(hostlm_fuzz::legacy_model_path(5).c_str(), p);
        llama_v3_context* ctx   = model != nullptr ? llama_v3_new_context_with_model(model, p) : nullptr;
        if (ctx == nullptr || llama_v3_eval(ctx, tokens, 4, 0, 1) != 0) {
            throw std::runtime_error("the legacy v3 model does not evaluate");
        }
        llama_v3_save_session_file(ctx, path.c_str(), tokens, 4);
        // The driver sends even modes to v3, here 4 for the session and 6 for the blob; v2 gets 5
        // and 7.
        write_seed("legacy-llama", "session-v3", std::string(1, '\4') + read_file(path));
        std::string blob(llama_v3_get_state_size(ctx), '\0');
        blob.resize(llama_v3_copy_state_data(ctx, (uint8_t*)&blob[0]));
        write_seed("legacy-llama", "blob-v3", std::string(1, '\6') + blob);
        llama_v3_free(ctx);
        llama_v3_free_model(model);
    }
    {
        const llama_v2_context_params p = hostlm_fuzz::legacy_v2_context_params();
        llama_v2_context* ctx = llama_v2_init_from_file(hostlm_fuzz::legacy_model_path(4).c_str(), p);
        if (ctx == nullptr || llama_v2_eval(ctx, tokens, 4, 0, 1) != 0) {
            throw std::runtime_error("the legacy v2 model does not evaluate");
        }
        llama_v2_save_session_file(ctx, path.c_str(), tokens, 4);
        write_seed("legacy-llama", "session-v2", std::string(1, '\5') + read_file(path));
        std::string blob(llama_v2_get_state_size(ctx), '\0');
        blob.resize(llama_v2_copy_state_data(ctx, (uint8_t*)&blob[0]));
        write_seed("legacy-llama", "blob-v2", std::string(1, '\7') + blob);
        // This runtime makes its context straight from the file, so there is no model handle to
        // free as well.
        llama_v2_free(ctx);
    }
    remove(path.c_str());
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUT\n", argv[0]);
        return 2;
    }
    out_dir = argv[1];
    // Made first, since dir_of creates only the level below it; the parent of OUT must exist
    // already.
    mkdir(out_dir.c_str(), 0755);
    hostlm_fuzz::quiet_logs();
    // The steps can run in any order, as none needs another's files. The first failure stops the
    // rest and leaves the seeds already written.
    try {
        models();
        host_load_legacy();
        sessions();
        adapters();
        legacy_llama();
        graphs();
        texts();
        token_maps();
        rwkv();
        grammars();
        requests();
    } catch (const std::exception& e) {
        fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
