// Legacy LLaMA files: magic "ggml" (no version), "ggmf" or "ggjt" with a
// version, seven hyper-parameters, the vocabulary (scores in all but "ggml"),
// then tensor records whose data "ggjt" aligns to 32 bytes. Models are
// seeded or converted from a LLaMA GGUF file; a multi-part model is split
// the way the v2 loader joins it.
#include "vocab-sources.h"
#include "writer-impl.h"

#include "gguf.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace mkmodel {

namespace {

// What differs between the codes in the file framing and the block encoding. The version word, the
// scores and the alignment are each switched separately by the writer.
struct LlamaFormat {
    uint32_t magic;
    int32_t  version; // -1: no version word
    bool     scores;
    bool     aligned;
    Blocks   blocks;
};

LlamaFormat llama_format(int code) {
    switch (code) {
        case 1: return {0x67676d6c, -1, false, false, Blocks::V2};      // "ggml"
        case 2: return {0x67676d66, 1, true, false, Blocks::V2};        // "ggmf" v1
        case 3: return {0x67676a74, 1, true, true, Blocks::V2};         // "ggjt" v1
        case 4: return {0x67676a74, 2, true, true, Blocks::V2Unshuffled}; // "ggjt" v2
        case 5: return {0x67676a74, 3, true, true, Blocks::Current};    // "ggjt" v3
        default: break;
    }
    fail(fmt("format %d is no legacy LLaMA code (1 ggml, 2 ggmf, 3-5 ggjt v1-v3)", code));
}

// The dominant weight format of the header: the weight codes, but for the
// 256-value formats, whose mixes LLaMA files name ("medium": the usual one).
uint32_t llama_ftype(enum ggml_type t) {
    switch (t) {
        case GGML_TYPE_Q3_K: return 12;
        case GGML_TYPE_Q4_K: return 15;
        case GGML_TYPE_Q5_K: return 17;
        case GGML_TYPE_Q6_K: return 18;
        default: return weight_code(t);
    }
}

// texts and scores run in parallel with n_vocab entries each. The tensors of a seeded model have
// no values yet, while those of a converted model carry them.
struct LlamaModel {
    uint32_t n_vocab = 0, n_embd = 0, n_mult = 0, n_head = 0, n_head_kv = 0, n_layer = 0, n_rot = 0;
    std::vector<std::string> texts;
    std::vector<float>       scores;
    std::vector<Planned>     tensors;
};

std::string layer(uint32_t i, const char* rest) { return fmt("layers.%u.%s", i, rest); }

// The tensor list of a model whose hyper-parameters are set.
void list_tensors(LlamaModel& m, enum ggml_type wtype) {
    // The feed-forward width F is derived from n_embd and n_mult because the header stores n_mult
    // and not the width.
    const int64_t E = m.n_embd, V = m.n_vocab, F = legacy_n_ff(m.n_embd, m.n_mult);
    // Width of the key and value outputs: with n_embd 64, 8 heads and 2 KV heads it is 64 / (8 /
    // 2) = 16. check_heads must have run, or this could divide by zero or round.
    const int64_t E_kv = E / (m.n_head / m.n_head_kv);
    auto mat = [&](const std::string& n, int64_t n0, int64_t n1) {
        m.tensors.push_back({n, wtype, {n0, n1}, Role::Matrix, false, {}, -1});
    };
    auto gain = [&](const std::string& n) { m.tensors.push_back({n, GGML_TYPE_F32, {E}, Role::Gain, false, {}, -1}); };
    mat("tok_embeddings.weight", E, V);
    gain("norm.weight");
    mat("output.weight", E, V);
    for (uint32_t i = 0; i < m.n_layer; ++i) {
        gain(layer(i, "attention_norm.weight"));
        mat(layer(i, "attention.wq.weight"), E, E);
        mat(layer(i, "attention.wk.weight"), E, E_kv);
        mat(layer(i, "attention.wv.weight"), E, E_kv);
        mat(layer(i, "attention.wo.weight"), E, E);
        gain(layer(i, "ffn_norm.weight"));
        // w1 and w3 widen from E to F and w2 goes back, so the extents of w2 are the reverse of
        // the other two.
        mat(layer(i, "feed_forward.w1.weight"), E, F);
        mat(layer(i, "feed_forward.w2.weight"), F, E);
        mat(layer(i, "feed_forward.w3.weight"), E, F);
    }
}

// Both ways of building a model call this before list_tensors, whose divisions need non-zero and
// evenly dividing head counts.
void check_heads(const LlamaModel& m) {
    if (m.n_embd == 0 || m.n_head == 0 || m.n_head_kv == 0 || m.n_layer == 0 || m.n_mult == 0) {
        fail("n_embd, n_mult, n_head, n_head_kv and n_layer must be at least 1");
    }
    if (m.n_embd % m.n_head != 0) fail(fmt("n_embd %u is not a multiple of n_head %u", m.n_embd, m.n_head));
    if (m.n_head % m.n_head_kv != 0) fail(fmt("n_head_kv %u must divide n_head %u", m.n_head_kv, m.n_head));
}

LlamaModel seeded_model(const LlamaFileSpec& s) {
    LlamaModel m;
    m.n_embd    = s.n_embd;
    m.n_mult    = s.n_mult;
    m.n_head    = s.n_head;
    m.n_head_kv = s.n_head_kv ? s.n_head_kv : s.n_head;
    m.n_layer   = s.n_layer;
    // n_head is tested here because check_heads has not run yet; a zero must reach it and be
    // reported instead of dividing by it.
    m.n_rot     = s.n_rot ? s.n_rot : (s.n_head ? s.n_embd / s.n_head : 0);
    check_heads(m);
    // Three vocabulary sources in order of precedence: token texts in the spec, the Llama 2
    // pieces, or a generated vocabulary. Texts from the spec are used as given, while the other
    // two pass through legacy_piece.
    if (!s.tokens.empty()) {
        if (!s.scores.empty() && s.scores.size() != s.tokens.size()) fail("as many scores as tokens, or none");
        // An explicit n_vocab may be smaller than the list, which cuts it, or larger, which pads
        // it.
        m.n_vocab = s.n_vocab ? s.n_vocab : (uint32_t)s.tokens.size();
        for (uint32_t i = 0; i < m.n_vocab; ++i) {
            // Padding is numbered from 1: with 3 tokens and n_vocab 5, entries 3 and 4 become
            // <pad_1> and <pad_2>. Their score is 0.
            m.texts.push_back(i < s.tokens.size() ? s.tokens[i] : fmt("<pad_%zu>", i - s.tokens.size() + 1));
            m.scores.push_back(i < s.scores.size() ? s.scores[i] : 0.0f);
        }
    } else if (s.vocab == LegacyVocab::Llama2) {
        const Pieces& p = llama2_pieces();
        m.n_vocab = s.n_vocab ? s.n_vocab : (uint32_t)p.tokens.size();
        for (uint32_t i = 0; i < m.n_vocab; ++i) {
            const bool have = i < p.tokens.size();
            m.texts.push_back(have ? legacy_piece(p.tokens[i]) : fmt("<pad_%zu>", i - p.tokens.size() + 1));
            m.scores.push_back(have ? p.scores[i] : 0.0f);
        }
    } else {
        ModelSpec g;
        g.n_vocab = s.n_vocab;
        g.vocab   = Vocab::Spm;
        const VocabData v = make_vocab(g);
        // The size is read back from the generated vocabulary, not taken from the spec, so that
        // the header matches the entries that exist.
        m.n_vocab = (uint32_t)v.tokens.size();
        for (size_t i = 0; i < v.tokens.size(); ++i) {
            m.texts.push_back(legacy_piece(v.tokens[i]));
            m.scores.push_back(v.scores[i]);
        }
    }
    list_tensors(m, s.wtype);
    return m;
}

// GGUF names of the llama architecture and their legacy names.
std::string legacy_name(const std::string& gguf) {
    static const std::pair<const char*, const char*> top[] = {
        {"token_embd.weight", "tok_embeddings.weight"},
        {"output_norm.weight", "norm.weight"},
        {"output.weight", "output.weight"},
    };
    static const std::pair<const char*, const char*> per_layer[] = {
        {"attn_norm.weight", "attention_norm.weight"}, {"attn_q.weight", "attention.wq.weight"},
        {"attn_k.weight", "attention.wk.weight"},      {"attn_v.weight", "attention.wv.weight"},
        {"attn_output.weight", "attention.wo.weight"}, {"ffn_norm.weight", "ffn_norm.weight"},
        {"ffn_gate.weight", "feed_forward.w1.weight"}, {"ffn_down.weight", "feed_forward.w2.weight"},
        {"ffn_up.weight", "feed_forward.w3.weight"},
    };
    for (const auto& t : top) {
        if (gguf == t.first) return t.second;
    }
    unsigned i = 0;
    int      used = 0;
    // %n is not counted in the result of sscanf and is not reached if the dot after the number is
    // missing, so used > 0 proves the whole prefix matched. "blk.12.attn_q.weight" gives i = 12
    // and used = 7, leaving "attn_q.weight", and the result is "layers.12.attention.wq.weight".
    if (sscanf(gguf.c_str(), "blk.%u.%n", &i, &used) == 1 && used > 0) {
        const std::string rest = gguf.substr((size_t)used);
        for (const auto& t : per_layer) {
            if (rest == t.first) return layer(i, t.second);
        }
    }
    // A GGUF tensor outside the two tables ends the conversion; none is skipped silently.
    fail(fmt("no legacy LLaMA name for tensor '%s'", gguf.c_str()));
}

// Deleters that let unique_ptr release the library contexts on every way out of converted_model,
// including the failures.
struct GgufFree {
    void operator()(gguf_context* c) const { gguf_free(c); }
};
struct GgmlFree {
    void operator()(ggml_context* c) const { ggml_free(c); }
};

// Reads the hyper-parameters and vocabulary, plans the legacy tensors from them, then fills the
// plan from the GGUF tensors and checks that no planned tensor was left without data.
LlamaModel converted_model(const LlamaFileSpec& s) {
    ggml_context* data = nullptr;
    // no_alloc is false and a context pointer is given, so the call also loads the tensor data,
    // which the loop below reads through src->data.
    gguf_read_params params = {false, &data};
    std::unique_ptr<gguf_context, GgufFree> g(gguf_init_from_file(s.from_gguf.c_str(), params));
    // Wrapped only after the call above, which is what sets the pointer.
    std::unique_ptr<ggml_context, GgmlFree> ctx(data);
    if (!g) fail("cannot read " + s.from_gguf + " as a GGUF file");
    // Returns the index of the key, or -1 for an optional one. A key of another type counts as
    // missing.
    auto key = [&](const char* k, gguf_type type, bool required) {
        const int id = gguf_find_key(g.get(), k);
        if (id >= 0 && gguf_get_kv_type(g.get(), id) == type) return id;
        if (required) fail(fmt("%s: no %s key '%s'", s.from_gguf.c_str(), gguf_type_name(type), k));
        return -1;
    };
    const int arch = key("general.architecture", GGUF_TYPE_STRING, true);
    if (std::string(gguf_get_val_str(g.get(), arch)) != "llama") fail(s.from_gguf + ": not a llama model");
    // A default of 0 doubles as the mark of a required key.
    auto u32 = [&](const char* k, uint32_t dflt) {
        const int id = key(k, GGUF_TYPE_UINT32, dflt == 0);
        return id >= 0 ? gguf_get_val_u32(g.get(), id) : dflt;
    };

    LlamaModel m;
    m.n_embd    = u32("llama.embedding_length", 0);
    m.n_layer   = u32("llama.block_count", 0);
    m.n_head    = u32("llama.attention.head_count", 0);
    m.n_head_kv = u32("llama.attention.head_count_kv", m.n_head);
    // The fallback 1 for n_head 0 avoids the division and keeps the key optional, so that
    // check_heads reports the zero.
    m.n_rot     = u32("llama.rope.dimension_count", m.n_head ? m.n_embd / m.n_head : 1);
    m.n_mult    = s.n_mult;
    check_heads(m);
    const uint32_t n_ff = u32("llama.feed_forward_length", 0);
    // n_mult comes from the spec, and the file can express the feed-forward width only through it.
    // A value that does not reproduce the model's width would describe tensors of another shape.
    if (legacy_n_ff(m.n_embd, m.n_mult) != n_ff) {
        fail(fmt("n_mult %u gives n_ff %u, the model has %u", m.n_mult, legacy_n_ff(m.n_embd, m.n_mult), n_ff));
    }
    const int tokens = key("tokenizer.ggml.tokens", GGUF_TYPE_ARRAY, true);
    const int scores = gguf_find_key(g.get(), "tokenizer.ggml.scores");
    const int n      = gguf_get_arr_n(g.get(), tokens);
    // Scores are optional. If they are absent, not F32 or of another length than the tokens, all
    // of them become 0.
    const bool have_scores = scores >= 0 && gguf_get_arr_type(g.get(), scores) == GGUF_TYPE_FLOAT32 &&
                             gguf_get_arr_n(g.get(), scores) == n;
    m.n_vocab = (uint32_t)n;
    for (int i = 0; i < n; ++i) {
        m.texts.push_back(legacy_piece(gguf_get_arr_str(g.get(), tokens, i)));
        m.scores.push_back(have_scores ? ((const float*)gguf_get_arr_data(g.get(), scores))[i] : 0.0f);
    }

    // Planned with the KV head count of the source, since the shape check below compares against
    // the tensors as stored there.
    list_tensors(m, s.wtype);
    const uint32_t group = m.n_head / m.n_head_kv, head = m.n_embd / m.n_head;
    std::vector<bool> found(m.tensors.size(), false);
    for (int i = 0; i < gguf_get_n_tensors(g.get()); ++i) {
        const char*        gname = gguf_get_tensor_name(g.get(), i);
        const ggml_tensor* src   = ggml_get_tensor(ctx.get(), gname);
        const std::string  name  = legacy_name(gname);
        size_t at = 0;
        while (at < m.tensors.size() && m.tensors[at].name != name) ++at;
        // The pointer stays valid because the loop changes elements of m.tensors but never the
        // number of them.
        Planned* t = at < m.tensors.size() ? &m.tensors[at] : nullptr;
        // The null tests come first, as the rest dereferences both pointers. ggml sets unused
        // extents to 1, so a 1-D tensor must have ne[1] == 1.
        if (t == nullptr || src == nullptr || src->ne[0] != t->ne[0] ||
            (t->ne.size() == 2 ? src->ne[1] != t->ne[1] : src->ne[1] != 1) || src->ne[2] != 1 || src->ne[3] != 1) {
            fail(fmt("%s: tensor '%s' does not fit the model's hyper-parameters", s.from_gguf.c_str(), gname));
        }
        const int64_t count = ggml_nelements(src);
        std::vector<float> v((size_t)count);
        if (src->type == GGML_TYPE_F32) {
            memcpy(v.data(), src->data, (size_t)count * sizeof(float));
        } else if (src->type == GGML_TYPE_F16) {
            ggml_fp16_to_fp32_row((const ggml_fp16_t*)src->data, v.data(), (int)count);
        } else {
            fail(fmt("%s: tensor '%s' is %s (F32 and F16 are converted)", s.from_gguf.c_str(), gname,
                     ggml_type_name(src->type)));
        }
        const bool kv = name.find(".attention.wk.") != std::string::npos ||
                        name.find(".attention.wv.") != std::string::npos;
        // The header has no word for n_head_kv, so repeating the heads gives a file whose key and
        // value matrices have the full n_embd rows that n_head implies.
        if (kv && s.repeat_kv_heads && group > 1) {
            // query head h reads KV head h / group: give it a copy of its own
            const int64_t ne0 = t->ne[0];
            std::vector<float> rep((size_t)(ne0 * m.n_embd));
            for (uint32_t r = 0; r < m.n_embd; ++r) {
                // Finds the head of row r, then its KV head, then the same row within it. With
                // head width 8 and group 4, row 20 is in head 2 and copies row 4; row 40 is in
                // head 5 and copies row 8.
                const uint32_t from = (r / head / group) * head + r % head;
                memcpy(&rep[(size_t)r * ne0], &v[(size_t)from * ne0], (size_t)ne0 * sizeof(float));
            }
            v        = std::move(rep);
            // The extent has to follow the enlarged values; it is changed only after the shape
            // check above has used the old one.
            t->ne[1] = m.n_embd;
        }
        t->values = std::move(v);
        found[at] = true;
    }
    if (s.repeat_kv_heads) m.n_head_kv = m.n_head;
    // A model without its own output.weight fails here too, since the legacy list always plans
    // one.
    for (size_t i = 0; i < found.size(); ++i) {
        if (!found[i]) fail(fmt("%s: no tensor for '%s'", s.from_gguf.c_str(), m.tensors[i].name.c_str()));
    }
    return m;
}

LlamaModel build_model(const LlamaFileSpec& s) {
    // Called for its check alone, so that an unknown code fails before a GGUF file is loaded.
    llama_format(s.format);
    LlamaModel m = s.from_gguf.empty() ? seeded_model(s) : converted_model(s);
    apply_tensor_edits(m.tensors, s.edits);
    return m;
}

// The embeddings, wo and w2 are cut along ne[0]; other matrices are cut along ne[1]. This must
// agree with how the loader joins the parts.
bool split_by_columns(const std::string& name) {
    return name.compare(0, 15, "tok_embeddings.") == 0 || name.find(".attention.wo.weight") != std::string::npos ||
           name.find(".feed_forward.w2.weight") != std::string::npos;
}

// Part p of n of a tensor's stored values; 1-D tensors are whole in every part.
std::vector<float> shard(const Planned& t, const std::vector<float>& v, uint32_t p, uint32_t n,
                         std::vector<int64_t>* ne) {
    *ne = t.ne;
    if (n == 1 || t.ne.size() == 1) return v;
    const int64_t ne0 = t.ne[0], ne1 = t.ne[1];
    std::vector<float> out;
    if (split_by_columns(t.name)) {
        if (ne0 % n != 0) fail(fmt("tensor '%s': %lld columns do not split into %u parts", t.name.c_str(), (long long)ne0, n));
        const int64_t w = ne0 / n;
        // Columns are not contiguous, so a slice is taken from each row: with 8 columns and 2
        // parts, part 1 takes values 4 to 7 of every row.
        for (int64_t r = 0; r < ne1; ++r) {
            out.insert(out.end(), v.begin() + r * ne0 + p * w, v.begin() + r * ne0 + (p + 1) * w);
        }
        (*ne)[0] = w;
    } else {
        if (ne1 % n != 0) fail(fmt("tensor '%s': %lld rows do not split into %u parts", t.name.c_str(), (long long)ne1, n));
        const int64_t h = ne1 / n;
        // Whole rows are contiguous, so one range is enough: 6 rows in 3 parts give part 1 rows 2
        // and 3.
        out.assign(v.begin() + p * h * ne0, v.begin() + (p + 1) * h * ne0);
        (*ne)[1] = h;
    }
    return out;
}

} // namespace

uint32_t legacy_n_ff(uint32_t n_embd, uint32_t n_mult) {
    const uint32_t raw = (8 * n_embd) / 3;
    // Rounds up to a multiple of n_mult: n_embd 4096 gives raw 10922, and n_mult 256 makes it 43 *
    // 256 = 11008. With n_mult 0 the raw width is returned.
    return n_mult == 0 ? raw : (raw + n_mult - 1) / n_mult * n_mult;
}

// Reports whole tensors, before any split into parts. For a converted model this reads the GGUF
// file.
std::vector<TensorSpec> llama_file_tensors(const LlamaFileSpec& spec) {
    std::vector<TensorSpec> out;
    for (const Planned& p : build_model(spec).tensors) out.push_back({p.name, p.type, p.ne});
    return out;
}

void write_llama_file(const LlamaFileSpec& spec, const std::string& path) {
    const LlamaFormat f = llama_format(spec.format);
    const LlamaModel  m = build_model(spec);
    if (spec.n_parts == 0) fail("n_parts must be at least 1");

    // Values are made once for the whole tensors and sliced afterwards, so the parts join to the
    // same model that a single file would hold.
    std::vector<std::vector<float>> values;
    for (const Planned& t : m.tensors) values.push_back(stored_values(t, spec.seed, spec.edits));

    Bytes head;
    head.u32(f.magic);
    if (f.version >= 0) head.u32((uint32_t)f.version);
    // Follows the weight type of the spec; a type changed by a tensor edit does not show here.
    const uint32_t ftype = spec.ftype >= 0 ? (uint32_t)spec.ftype : llama_ftype(spec.wtype);
    for (uint32_t w : {m.n_vocab, m.n_embd, m.n_mult, m.n_head, m.n_layer, m.n_rot, ftype}) head.u32(w);
    const int64_t entries = spec.vocab_entries >= 0 ? spec.vocab_entries : m.n_vocab;
    for (int64_t i = 0; i < entries; ++i) {
        const bool have = (size_t)i < m.texts.size();
        const std::string text = have ? m.texts[(size_t)i] : fmt("<extra_%lld>", (long long)i);
        head.u32((uint32_t)text.size());
        head.raw(text);
        if (f.scores) head.f32(have ? m.scores[(size_t)i] : 0.0f);
    }

    for (uint32_t p = 0; p < spec.n_parts; ++p) {
        // Every part starts with the same header and vocabulary. Starting from a copy also makes
        // the padding below count from the start of the file.
        Bytes b = head;
        for (size_t i = 0; i < m.tensors.size(); ++i) {
            const Planned&       t = m.tensors[i];
            std::vector<int64_t> ne;
            const std::vector<float> part = shard(t, values[i], p, spec.n_parts, &ne);
            b.u32((uint32_t)ne.size());
            b.u32((uint32_t)t.name.size());
            b.u32(t.code >= 0 ? (uint32_t)t.code : (uint32_t)t.type);
            for (int64_t d : ne) b.u32((uint32_t)d);
            b.raw(t.name);
            // The padding goes between the name and the data, so its length depends on everything
            // written before it.
            if (f.aligned) b.pad_to(32);
            // Each part is encoded separately, with the row length of the slice and not of the
            // whole tensor.
            b.raw(encode(f.blocks, t.type, part, ne[0], t.name));
        }
        // Part 0 has the plain path, and later parts append their number, as in path.1.
        const std::string name = p == 0 ? path : path + "." + std::to_string(p);
        // Only the first part is finished with the spec's edits; the others are written as built.
        if (p == 0) {
            finish_file(std::move(b.s), spec.edits, name);
        } else {
            write_file(name, b.s);
        }
    }
}

} // namespace mkmodel
