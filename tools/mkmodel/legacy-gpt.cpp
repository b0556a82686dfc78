// GPT-family files: one container (magic "ggml", the family's header words,
// a counted or plain vocabulary, tensor records to the end of the file) for
// GPT-J, GPT-2, GPT-NeoX and MPT in every generation, with the transposed
// layouts of the v1 files and the header words each format code implies.
#include "vocab-sources.h"
#include "writer-impl.h"

namespace mkmodel {

namespace {

// The family selects the tensor names, the order of the header words, the fallback vocabulary size
// and whether the vocabulary is preceded by a count. The block generation is kept apart from it,
// because the same generation serves several families.
enum class Family { GptJ, Gpt2, NeoX, Mpt };

struct GptFormat {
    Family family;
    Blocks blocks;
    bool   par_res; // NeoX: the header holds par_res
};

// Several codes give the same result here. 100 and 101 differ later, where planned_tensors tests
// the raw code for the transposed layout, and 403 and 404 differ in the default that header
// derives for par_res. Nothing follows the call to fail, so the function relies on it not
// returning.
GptFormat gpt_format(int code) {
    switch (code) {
        case 100: case 101: return {Family::GptJ, Blocks::V1, false};
        case 102: return {Family::GptJ, Blocks::V2, false};
        case 103: return {Family::GptJ, Blocks::V2Unshuffled, false};
        case 104: return {Family::GptJ, Blocks::Current, false};
        case 200: return {Family::Gpt2, Blocks::V1, false};
        case 201: return {Family::Gpt2, Blocks::V2, false};
        case 202: return {Family::Gpt2, Blocks::V2Unshuffled, false};
        case 203: return {Family::Gpt2, Blocks::Current, false};
        case 400: case 401: case 402: return {Family::NeoX, Blocks::V2, false};
        case 403: case 404: return {Family::NeoX, Blocks::V2Unshuffled, true};
        case 405: case 406: return {Family::NeoX, Blocks::Current, true};
        case 500: return {Family::Mpt, Blocks::Current, false};
        default: break;
    }
    fail(fmt("format %d is no GPT-family code (100-104, 200-203, 400-406, 500)", code));
}

// Used by resolve when the spec gives neither n_vocab nor token texts.
uint32_t default_n_vocab(Family f) {
    switch (f) {
        case Family::GptJ: return 50400;
        case Family::Gpt2: return 50257;
        case Family::NeoX: return 50304;
        case Family::Mpt: return 50432;
    }
    return 0;
}

// The values derived from a spec, worked out once so that the header, the tensor shapes and the
// vocabulary of one file agree.
struct Resolved {
    GptFormat      format;
    uint32_t       n_vocab, n_rot;
    enum ggml_type wtype; // of the matrices
};

// Both public functions go through here before they plan tensors, so a bad spec fails before any
// bytes are built.
Resolved resolve(const GptSpec& s) {
    Resolved r{gpt_format(s.format), 0, 0, s.wtype};
    // The zero test has to come first, since the remainder and the division by n_head below are
    // undefined for 0.
    if (s.n_embd == 0 || s.n_head == 0 || s.n_layer == 0 || s.n_ctx == 0) {
        fail("n_embd, n_head, n_layer and n_ctx must be at least 1");
    }
    if (s.n_embd % s.n_head != 0) fail(fmt("n_embd %u is not a multiple of n_head %u", s.n_embd, s.n_head));
    // An explicit n_vocab wins, then the number of token texts, then the family default. A GPT-2
    // spec with n_vocab 0 and three texts gets 3; with no texts it gets 50257.
    r.n_vocab = s.n_vocab ? s.n_vocab : !s.vocab.empty() ? (uint32_t)s.vocab.size() : default_n_vocab(r.format.family);
    // Can fail only for an explicit n_vocab, as otherwise the size was just taken from the texts.
    if (!s.vocab.empty() && s.vocab.size() != r.n_vocab) {
        fail(fmt("n_vocab %u but %zu token texts", r.n_vocab, s.vocab.size()));
    }
    // 0 means the full head width: n_embd 64 with 4 heads gives 16. Only the GPT-J and NeoX
    // headers store the result.
    r.n_rot = s.n_rot ? s.n_rot : s.n_embd / s.n_head;
    // Format 200 has f16 matrices whatever type the spec asks for. Changing it here carries the
    // choice into both the tensor list and the ftype word.
    if (s.format == 200) r.wtype = GGML_TYPE_F16;
    return r;
}

// Collects tensors in call order, which is the order the records are written in unless an edit
// changes the list.
struct List {
    std::vector<Planned> t;
    enum ggml_type       wtype;

    // Extents are given in the untransposed order, ne[0] first. A transposed matrix stores them
    // swapped and carries the flag along: with E = 8, the fused attention (8, 24) becomes {24, 8}.
    // The writer later passes the swapped ne[0] to encode as the row length.
    void mat(const std::string& name, int64_t n0, int64_t n1, bool transposed = false) {
        t.push_back({name, wtype, transposed ? std::vector<int64_t>{n1, n0} : std::vector<int64_t>{n0, n1},
                     Role::Matrix, transposed, {}, -1});
    }
    // For a matrix that stays F32 whatever the weight type is.
    void f32(const std::string& name, int64_t n0, int64_t n1) {
        t.push_back({name, GGML_TYPE_F32, {n0, n1}, Role::Matrix, false, {}, -1});
    }
    void gain(const std::string& name, int64_t n) { t.push_back({name, GGML_TYPE_F32, {n}, Role::Gain, false, {}, -1}); }
    void bias(const std::string& name, int64_t n) { t.push_back({name, GGML_TYPE_F32, {n}, Role::Bias, false, {}, -1}); }
};

// gpt_tensors and write_gpt_model both take their list from here, so the reported tensors match
// the records written.
std::vector<Planned> planned_tensors(const GptSpec& s, const Resolved& r) {
    const int64_t E = s.n_embd, V = r.n_vocab;
    List l{{}, r.wtype};
    switch (r.format.family) {
        case Family::GptJ: {
            // Format 101 shares the V1 blocks but has the plain layout, so the test is on the code
            // and not on the block generation. fc_out is left as it is in both.
            const bool t = s.format == 100; // attention and fc_in stored transposed
            l.mat("transformer.wte.weight", E, V);
            l.gain("transformer.ln_f.weight", E);
            l.bias("transformer.ln_f.bias", E);
            l.mat("lm_head.weight", E, V);
            l.bias("lm_head.bias", V);
            for (uint32_t i = 0; i < s.n_layer; ++i) {
                const std::string p = fmt("transformer.h.%u", i);
                l.gain(p + ".ln_1.weight", E);
                l.bias(p + ".ln_1.bias", E);
                l.mat(p + ".attn.q_proj.weight", E, E, t);
                l.mat(p + ".attn.k_proj.weight", E, E, t);
                l.mat(p + ".attn.v_proj.weight", E, E, t);
                l.mat(p + ".attn.out_proj.weight", E, E, t);
                l.mat(p + ".mlp.fc_in.weight", E, 4 * E, t);
                l.bias(p + ".mlp.fc_in.bias", 4 * E);
                l.mat(p + ".mlp.fc_out.weight", 4 * E, E);
                l.bias(p + ".mlp.fc_out.bias", E);
            }
            break;
        }
        case Family::Gpt2: {
            const bool t = s.format == 200; // v1: fused attention, its output and c_fc transposed
            l.gain("model/ln_f/g", E);
            l.bias("model/ln_f/b", E);
            l.mat("model/wte", E, V);
            // One row per context position, kept F32 even when the other matrices are quantized.
            l.f32("model/wpe", E, s.n_ctx);
            // The separate output matrix is optional, and format 200 leaves it out even if the
            // spec asks for it.
            if (s.format != 200 && s.lm_head) l.mat("model/lm_head", E, V);
            for (uint32_t i = 0; i < s.n_layer; ++i) {
                const std::string p = fmt("model/h%u", i);
                l.gain(p + "/ln_1/g", E);
                l.bias(p + "/ln_1/b", E);
                l.gain(p + "/ln_2/g", E);
                l.bias(p + "/ln_2/b", E);
                l.mat(p + "/attn/c_attn/w", E, 3 * E, t);
                l.bias(p + "/attn/c_attn/b", 3 * E);
                l.mat(p + "/attn/c_proj/w", E, E, t);
                l.bias(p + "/attn/c_proj/b", E);
                l.mat(p + "/mlp/c_fc/w", E, 4 * E, t);
                l.bias(p + "/mlp/c_fc/b", 4 * E);
                l.mat(p + "/mlp/c_proj/w", 4 * E, E);
                l.bias(p + "/mlp/c_proj/b", E);
            }
            break;
        }
        case Family::NeoX:
            l.mat("gpt_neox.embed_in.weight", E, V);
            l.gain("gpt_neox.final_layer_norm.weight", E);
            l.bias("gpt_neox.final_layer_norm.bias", E);
            l.mat("embed_out.weight", E, V);
            for (uint32_t i = 0; i < s.n_layer; ++i) {
                const std::string p = fmt("gpt_neox.layers.%u", i);
                l.gain(p + ".input_layernorm.weight", E);
                l.bias(p + ".input_layernorm.bias", E);
                // Query, key and value are fused in one matrix, hence 3 * E rows.
                l.mat(p + ".attention.query_key_value.weight", E, 3 * E);
                l.bias(p + ".attention.query_key_value.bias", 3 * E);
                l.mat(p + ".attention.dense.weight", E, E);
                l.bias(p + ".attention.dense.bias", E);
                l.gain(p + ".post_attention_layernorm.weight", E);
                l.bias(p + ".post_attention_layernorm.bias", E);
                l.mat(p + ".mlp.dense_h_to_4h.weight", E, 4 * E);
                l.bias(p + ".mlp.dense_h_to_4h.bias", 4 * E);
                l.mat(p + ".mlp.dense_4h_to_h.weight", 4 * E, E);
                l.bias(p + ".mlp.dense_4h_to_h.bias", E);
            }
            break;
        case Family::Mpt:
            l.mat("transformer.wte.weight", E, V);
            // The MPT list has no bias tensors at all; its norms consist of a gain alone.
            l.gain("transformer.norm_f.weight", E);
            for (uint32_t i = 0; i < s.n_layer; ++i) {
                const std::string p = fmt("transformer.blocks.%u", i);
                l.gain(p + ".norm_1.weight", E);
                l.mat(p + ".attn.Wqkv.weight", E, 3 * E);
                l.mat(p + ".attn.out_proj.weight", E, E);
                l.gain(p + ".norm_2.weight", E);
                l.mat(p + ".ffn.up_proj.weight", E, 4 * E);
                l.mat(p + ".ffn.down_proj.weight", 4 * E, E);
            }
            break;
    }
    // Edits come last so that they see the complete list, and before the return so that both
    // callers see their effect.
    apply_tensor_edits(l.t, s.edits);
    return l.t;
}

// The header's ftype word (f16 in the v1 files).
uint32_t ftype_word(const GptSpec& s, const Resolved& r) {
    // An explicit ftype is written as it stands and does not change the type of any tensor.
    if (s.ftype >= 0) return (uint32_t)s.ftype;
    const uint32_t code = weight_code(r.wtype);
    switch (r.format.blocks) {
        case Blocks::V1: return code;
        case Blocks::V2: return code;
        // The thousands carry the block generation and the rest the weight code: code 2 becomes
        // 1002 here and 2002 for the current blocks.
        case Blocks::V2Unshuffled: return 1000 + code;
        case Blocks::Current: return 2000 + code;
    }
    return code;
}

void header(Bytes& b, const GptSpec& s, const Resolved& r) {
    b.u32(0x67676d6c); // "ggml"
    const uint32_t ftype = ftype_word(s, r);
    switch (r.format.family) {
        case Family::GptJ:
            for (uint32_t w : {r.n_vocab, s.n_ctx, s.n_embd, s.n_head, s.n_layer, r.n_rot, ftype}) b.u32(w);
            break;
        case Family::Gpt2:
            for (uint32_t w : {r.n_vocab, s.n_ctx, s.n_embd, s.n_head, s.n_layer, ftype}) b.u32(w);
            break;
        case Family::NeoX:
            for (uint32_t w : {r.n_vocab, s.n_ctx, s.n_embd, s.n_head, s.n_layer, r.n_rot}) b.u32(w);
            // An explicit value of 0 or more wins. Otherwise the parity of the code decides: 403
            // and 405 give 1, 404 and 406 give 0.
            if (r.format.par_res) b.i32(s.par_res >= 0 ? s.par_res : s.format % 2); // 403, 405: parallel
            b.u32(ftype);
            break;
        case Family::Mpt:
            // MPT starts with n_embd and puts n_vocab last, unlike the other families, and has two
            // floats before ftype.
            for (uint32_t w : {s.n_embd, s.n_ctx, s.n_head, s.n_layer, r.n_vocab}) b.u32(w);
            b.f32(s.alibi_bias_max);
            b.f32(s.clip_qkv);
            b.u32(ftype);
            break;
    }
}

} // namespace

std::vector<TensorSpec> gpt_tensors(const GptSpec& spec) {
    std::vector<TensorSpec> out;
    for (const Planned& p : planned_tensors(spec, resolve(spec))) out.push_back({p.name, p.type, p.ne});
    return out;
}

void write_gpt_model(const GptSpec& spec, const std::string& path) {
    const Resolved r = resolve(spec);
    const std::vector<Planned> tensors = planned_tensors(spec, r);

    Bytes b;
    header(b, spec, r);
    const std::vector<std::string> texts = spec.vocab.empty() ? gpt_vocab_texts(r.n_vocab) : spec.vocab;
    // vocab_entries changes how many entries follow but not the n_vocab word already in the
    // header, so the two can be made to differ. 0 writes no entries.
    const int64_t entries = spec.vocab_entries >= 0 ? spec.vocab_entries : r.n_vocab;
    // NeoX and MPT files have no count, so a reader must take the number of entries from n_vocab.
    const bool counted = r.format.family == Family::GptJ || r.format.family == Family::Gpt2;
    if (counted) b.u32((uint32_t)entries);
    for (int64_t i = 0; i < entries; ++i) {
        // Entries beyond the known texts get a name made from their index: with 4 texts and 6
        // entries, the last two are <|extra_4|> and <|extra_5|>.
        const std::string text = (size_t)i < texts.size() ? texts[(size_t)i] : fmt("<|extra_%lld|>", (long long)i);
        b.u32((uint32_t)text.size());
        b.raw(text);
    }
    for (const Planned& t : tensors) {
        // Record order: number of extents, name length, type, extents, name, data. Both lengths
        // come before what they measure, because the name has no terminator.
        b.i32((int32_t)t.ne.size());
        b.i32((int32_t)t.name.size());
        // every generation numbers F32 to Q8_0 as the current library does
        b.i32(t.code >= 0 ? (int32_t)t.code : (int32_t)t.type);
        for (int64_t d : t.ne) b.i32((int32_t)d);
        b.raw(t.name);
        // The data is encoded by t.type even when t.code replaced the type word above, so an
        // overridden code changes the label and not the bytes.
        b.raw(encode(r.format.blocks, t.type, stored_values(t, spec.seed, spec.edits), t.ne[0], t.name));
    }
    finish_file(std::move(b.s), spec.edits, path);
}

} // namespace mkmodel
