// RWKV files: magic "ggmf", version 100 or 101, n_vocab, n_embed, n_layer
// and the model's data type, then tensor records of 1 or 2 extents to the end
// of the file, types numbered by the RWKV type index.
#include "writer-impl.h"

namespace mkmodel {

namespace {

// The RWKV type index of a tensor type; -1 for types it has no index for.
int rwkv_index(enum ggml_type t) {
    switch (t) {
        case GGML_TYPE_F32: return 0;
        case GGML_TYPE_F16: return 1;
        case GGML_TYPE_Q4_0: return 2;
        case GGML_TYPE_Q4_1: return 3;
        // The index jumps from 3 to 7 and differs from the ggml type number, so a type must be
        // mapped here and not cast.
        case GGML_TYPE_Q5_0: return 7;
        case GGML_TYPE_Q5_1: return 8;
        case GGML_TYPE_Q8_0: return 9;
        default: return -1;
    }
}

Blocks rwkv_blocks(int format) {
    if (format == 300) return Blocks::V2;
    if (format == 301) return Blocks::Current;
    fail(fmt("format %d is no RWKV code (300: version 100, 301: version 101)", format));
}

// Checks the spec and lists the tensors in file order, for both the report and the writer.
std::vector<Planned> planned_tensors(const RwkvSpec& s) {
    // The result is dropped; the call rejects an unknown code before anything else is looked at.
    rwkv_blocks(s.format);
    if (s.n_embed == 0 || s.n_layer == 0 || s.n_vocab == 0) fail("n_vocab, n_embed and n_layer must be at least 1");
    if (rwkv_index(s.wtype) < 0) fail(fmt("RWKV files hold no %s matrices", ggml_type_name(s.wtype)));
    // n_ffn 0 means four times the embedding width, so n_embed 32 gives 128.
    const int64_t E = s.n_embed, V = s.n_vocab, F = s.n_ffn ? s.n_ffn : 4 * s.n_embed;
    const bool quantized = s.wtype != GGML_TYPE_F32 && s.wtype != GGML_TYPE_F16;
    // The embedding and head matrices are not quantized: a Q5_1 model stores them as F16, while an
    // F32 or F16 model uses its own type throughout.
    const enum ggml_type outer = quantized ? GGML_TYPE_F16 : s.wtype;
    std::vector<Planned> t;
    auto mat = [&](const std::string& name, int64_t n0, int64_t n1, enum ggml_type type) {
        t.push_back({name, type, {n0, n1}, Role::Matrix, false, {}, -1});
    };
    // Vectors are F32 with n_embed values whatever the matrix type is.
    auto vec = [&](const std::string& name, Role role) { t.push_back({name, GGML_TYPE_F32, {E}, role, false, {}, -1}); };

    mat("emb.weight", E, V, outer);
    // Only block 0 has ln0, so it is listed ahead of the loop.
    vec("blocks.0.ln0.weight", Role::Gain);
    vec("blocks.0.ln0.bias", Role::Bias);
    for (uint32_t i = 0; i < s.n_layer; ++i) {
        const std::string p = fmt("blocks.%u.", i);
        vec(p + "ln1.weight", Role::Gain);
        vec(p + "ln1.bias", Role::Bias);
        vec(p + "att.time_mix_k", Role::Gain);
        vec(p + "att.time_mix_v", Role::Gain);
        vec(p + "att.time_mix_r", Role::Gain);
        vec(p + "att.time_first", Role::Bias);
        vec(p + "att.time_decay", Role::Bias);
        mat(p + "att.key.weight", E, E, s.wtype);
        mat(p + "att.value.weight", E, E, s.wtype);
        mat(p + "att.receptance.weight", E, E, s.wtype);
        mat(p + "att.output.weight", E, E, s.wtype);
        vec(p + "ln2.weight", Role::Gain);
        vec(p + "ln2.bias", Role::Bias);
        vec(p + "ffn.time_mix_k", Role::Gain);
        vec(p + "ffn.time_mix_r", Role::Gain);
        // The channel-mixing matrices go from E to F and back, which is where n_ffn shows in the
        // file.
        mat(p + "ffn.key.weight", E, F, s.wtype);
        mat(p + "ffn.value.weight", F, E, s.wtype);
        mat(p + "ffn.receptance.weight", E, E, s.wtype);
    }
    vec("ln_out.weight", Role::Gain);
    vec("ln_out.bias", Role::Bias);
    mat("head.weight", E, V, outer);
    apply_tensor_edits(t, s.edits);
    return t;
}

} // namespace

std::vector<TensorSpec> rwkv_tensors(const RwkvSpec& spec) {
    std::vector<TensorSpec> out;
    for (const Planned& p : planned_tensors(spec)) out.push_back({p.name, p.type, p.ne});
    return out;
}

void write_rwkv_model(const RwkvSpec& spec, const std::string& path) {
    const std::vector<Planned> tensors = planned_tensors(spec);
    const Blocks blocks = rwkv_blocks(spec.format);

    Bytes b;
    b.u32(0x67676d66); // "ggmf"
    b.u32(spec.format == 300 ? 100 : 101);
    b.u32(spec.n_vocab);
    b.u32(spec.n_embed);
    b.u32(spec.n_layer);
    // The index cannot be -1 here, because planned_tensors has already refused such a wtype. An
    // explicit data_type replaces the word alone and leaves the tensors as they are.
    b.u32(spec.data_type >= 0 ? (uint32_t)spec.data_type : (uint32_t)rwkv_index(spec.wtype));
    for (const Planned& t : tensors) {
        const int index = rwkv_index(t.type);
        // Checked for each tensor because edits are applied after the check of wtype. A tensor
        // with an explicit code passes, since its index is not written.
        if (t.code < 0 && index < 0) fail(fmt("tensor '%s': RWKV files hold no %s data", t.name.c_str(), ggml_type_name(t.type)));
        b.u32((uint32_t)t.ne.size());
        b.u32((uint32_t)t.name.size());
        // The code replaces only the type word; the data below is still encoded by t.type.
        b.u32(t.code >= 0 ? (uint32_t)t.code : (uint32_t)index);
        for (int64_t d : t.ne) b.u32((uint32_t)d);
        b.raw(t.name);
        b.raw(encode(blocks, t.type, stored_values(t, spec.seed, spec.edits), t.ne[0], t.name));
    }
    // The buffer is moved out, so b must not be used after this call.
    finish_file(std::move(b.s), spec.edits, path);
}

} // namespace mkmodel
