// The test-model writer: per-architecture tensor lists and metadata keys,
// seeded weights, synthetic SentencePiece-style and byte-level BPE
// vocabularies, and the edits that make failure fixtures. Independent of the
// runtime's own name tables, so that a fault there shows in the tests.
#include "model-writer.h"
#include "vocab-sources.h"
#include "writer-impl.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace mkmodel {

namespace {

// ---------------------------------------------------------------------------
// Architectures

enum class Family { Llama, Falcon, Starcoder, Bloom, Persimmon, Mpt, EmbdOnly };

// One row per architecture name. family picks the tensor list in base_tensors, the two flags pick
// metadata keys in base_entries, and vocab is used only when the spec asks for Vocab::Default.
struct ArchInfo {
    const char* name;
    Family      family;
    bool        rms_norm;  // RMS-norm epsilon key, else layer-norm epsilon
    bool        rope;      // rope.freq_base is written
    Vocab       vocab;     // the default vocabulary
};

// Names may share a family and still differ in keys: refact takes the Llama tensors but has no
// rope, so its file lacks rope.freq_base. The EmbdOnly rows get the full set of hyper-parameter
// keys, but a single tensor.
const ArchInfo k_archs[] = {
    {"llama",     Family::Llama,     true,  true,  Vocab::Spm},
    {"falcon",    Family::Falcon,    false, true,  Vocab::Bpe},
    {"baichuan",  Family::Llama,     true,  true,  Vocab::Spm},
    {"gpt2",      Family::EmbdOnly,  false, false, Vocab::Bpe},
    {"gptj",      Family::EmbdOnly,  false, true,  Vocab::Bpe},
    {"gptneox",   Family::EmbdOnly,  false, true,  Vocab::Bpe},
    {"mpt",       Family::Mpt,       false, false, Vocab::Bpe},
    {"starcoder", Family::Starcoder, false, false, Vocab::Bpe},
    {"persimmon", Family::Persimmon, false, true,  Vocab::Spm},
    {"refact",    Family::Llama,     true,  false, Vocab::Bpe},
    {"bloom",     Family::Bloom,     false, false, Vocab::Bpe},
};

// Exact, case-sensitive match on the name. Nothing is returned after the loop, so this relies on
// fail never coming back.
const ArchInfo& arch_info(const std::string& arch) {
    for (const ArchInfo& a : k_archs) {
        if (arch == a.name) return a;
    }
    std::string known;
    for (const ArchInfo& a : k_archs) known += std::string(known.empty() ? "" : ", ") + a.name;
    fail(fmt("unknown architecture '%s' (%s)", arch.c_str(), known.c_str()));
}

// Must run before base_tensors, which divides by n_head and by n_head / n_head_kv. model_tensors
// calls it first for that reason.
void check_spec(const ModelSpec& s) {
    if (s.n_embd == 0 || s.n_head == 0 || s.n_layer == 0 || s.n_ff == 0 || s.n_ctx == 0) {
        fail("n_embd, n_head, n_layer, n_ff and n_ctx must be at least 1");
    }
    if (s.n_embd % s.n_head != 0) fail(fmt("n_embd %u is not a multiple of n_head %u", s.n_embd, s.n_head));
    // The zero check above has already rejected n_head 0, so kv is at least 1 and the remainder
    // below cannot divide by zero.
    const uint32_t kv = s.n_head_kv ? s.n_head_kv : s.n_head;
    // With n_head 4, the values 1, 2 and 4 pass; 3 fails because 4 % 3 is 1, and 8 fails because
    // it exceeds n_head.
    if (kv > s.n_head || s.n_head % kv != 0) {
        fail(fmt("n_head_kv %u must divide n_head %u", kv, s.n_head));
    }
    // This limits the generated matrices only. Reshaped and added tensors carry their own type and
    // are checked against its block size in write_model.
    if (s.wtype != GGML_TYPE_F32 && s.wtype != GGML_TYPE_F16) fail("weights are f32 or f16");
}

// ---------------------------------------------------------------------------
// Tensor lists

struct TensorList {
    // The order of the push_backs is the order in which write_model creates and stores the
    // tensors.
    std::vector<TensorSpec> list;
    enum ggml_type wtype;

    void vec(const std::string& name, int64_t n) { list.push_back({name, GGML_TYPE_F32, {n}}); }
    // n0 is ne0, the length of a contiguous row, so a matrix that maps n_embd inputs to n_ff
    // outputs is given as (n_embd, n_ff).
    void mat(const std::string& name, int64_t n0, int64_t n1) { list.push_back({name, wtype, {n0, n1}}); }
};

std::string blk(int i, const char* rest) { return fmt("blk.%d.%s", i, rest); }

// Builds the unedited list: the embedding, the model-level norms, the output matrix, then the
// blocks in ascending order. n_vocab is passed in because it must equal the token count of the
// vocabulary, which may differ from spec.n_vocab when that is 0.
std::vector<TensorSpec> base_tensors(const ModelSpec& s, uint32_t n_vocab) {
    const ArchInfo& a = arch_info(s.arch);
    const int64_t n_embd   = s.n_embd;
    const int64_t n_ff     = s.n_ff;
    const int64_t n_head_kv = s.n_head_kv ? s.n_head_kv : s.n_head;
    // Width of the keys (and of the values) when several query heads share one key/value head. For
    // n_embd 64, n_head 4 and n_head_kv 2 it is 64 / (4 / 2) = 32; with n_head_kv equal to n_head
    // it is n_embd.
    const int64_t gqa      = n_embd / (s.n_head / n_head_kv);
    // Output width of the fused matrix: n_embd for the queries plus gqa each for keys and values.
    // The example above gives 64 + 2 * 32 = 128, and the default spec gives 192.
    const int64_t qkv      = n_embd + 2 * gqa;
    TensorList t{{}, s.wtype};

    t.mat("token_embd.weight", n_embd, n_vocab);
    switch (a.family) {
        case Family::EmbdOnly:
            // Leaves before the output matrix and the block loop, so these models hold the token
            // embedding alone, although block_count still reports n_layer.
            return t.list;
        case Family::Llama:
        case Family::Mpt:
            t.vec("output_norm.weight", n_embd);
            break;
        case Family::Starcoder:
            // One row per position, so changing n_ctx changes this tensor's shape as well as the
            // context_length key.
            t.mat("position_embd.weight", n_embd, s.n_ctx);
            t.vec("output_norm.weight", n_embd);
            t.vec("output_norm.bias", n_embd);
            break;
        case Family::Bloom:
            t.vec("token_embd_norm.weight", n_embd);
            t.vec("token_embd_norm.bias", n_embd);
            t.vec("output_norm.weight", n_embd);
            t.vec("output_norm.bias", n_embd);
            break;
        case Family::Falcon:
        case Family::Persimmon:
            t.vec("output_norm.weight", n_embd);
            t.vec("output_norm.bias", n_embd);
            break;
    }
    // The output matrix is a tensor of its own in each family that gets here, with the same shape
    // as the token embedding.
    t.mat("output.weight", n_embd, n_vocab);

    for (int i = 0; i < (int)s.n_layer; ++i) {
        switch (a.family) {
            case Family::Llama:
                t.vec(blk(i, "attn_norm.weight"), n_embd);
                t.mat(blk(i, "attn_q.weight"), n_embd, n_embd);
                // Only this family stores q, k and v apart, so k and v shrink to gqa while q keeps
                // n_embd. The others fold the same widths into attn_qkv.
                t.mat(blk(i, "attn_k.weight"), n_embd, gqa);
                t.mat(blk(i, "attn_v.weight"), n_embd, gqa);
                t.mat(blk(i, "attn_output.weight"), n_embd, n_embd);
                t.vec(blk(i, "ffn_norm.weight"), n_embd);
                t.mat(blk(i, "ffn_gate.weight"), n_embd, n_ff);
                t.mat(blk(i, "ffn_down.weight"), n_ff, n_embd);
                t.mat(blk(i, "ffn_up.weight"), n_embd, n_ff);
                break;
            case Family::Falcon:
                t.vec(blk(i, "attn_norm.weight"), n_embd);
                t.vec(blk(i, "attn_norm.bias"), n_embd);
                if (s.falcon_attn_norm_2) {
                    t.vec(blk(i, "attn_norm_2.weight"), n_embd);
                    t.vec(blk(i, "attn_norm_2.bias"), n_embd);
                }
                t.mat(blk(i, "attn_qkv.weight"), n_embd, qkv);
                t.mat(blk(i, "attn_output.weight"), n_embd, n_embd);
                t.mat(blk(i, "ffn_down.weight"), n_ff, n_embd);
                t.mat(blk(i, "ffn_up.weight"), n_embd, n_ff);
                break;
            case Family::Starcoder:
            case Family::Bloom:
                t.vec(blk(i, "attn_norm.weight"), n_embd);
                t.vec(blk(i, "attn_norm.bias"), n_embd);
                t.mat(blk(i, "attn_qkv.weight"), n_embd, qkv);
                // A bias has one value per output of its matrix, hence qkv here, n_ff for ffn_up
                // and n_embd for ffn_down.
                t.vec(blk(i, "attn_qkv.bias"), qkv);
                t.mat(blk(i, "attn_output.weight"), n_embd, n_embd);
                t.vec(blk(i, "attn_output.bias"), n_embd);
                t.vec(blk(i, "ffn_norm.weight"), n_embd);
                t.vec(blk(i, "ffn_norm.bias"), n_embd);
                t.mat(blk(i, "ffn_down.weight"), n_ff, n_embd);
                t.vec(blk(i, "ffn_down.bias"), n_embd);
                t.mat(blk(i, "ffn_up.weight"), n_embd, n_ff);
                t.vec(blk(i, "ffn_up.bias"), n_ff);
                break;
            case Family::Persimmon:
                t.vec(blk(i, "attn_norm.weight"), n_embd);
                t.vec(blk(i, "attn_norm.bias"), n_embd);
                t.mat(blk(i, "attn_qkv.weight"), n_embd, qkv);
                t.vec(blk(i, "attn_qkv.bias"), qkv);
                t.mat(blk(i, "attn_output.weight"), n_embd, n_embd);
                t.vec(blk(i, "attn_output.bias"), n_embd);
                t.mat(blk(i, "ffn_down.weight"), n_ff, n_embd);
                t.vec(blk(i, "ffn_down.bias"), n_embd);
                t.mat(blk(i, "ffn_up.weight"), n_embd, n_ff);
                t.vec(blk(i, "ffn_up.bias"), n_ff);
                t.vec(blk(i, "ffn_norm.weight"), n_embd);
                t.vec(blk(i, "ffn_norm.bias"), n_embd);
                // the q/k norms have the 64 values of one head
                t.vec(blk(i, "attn_q_norm.weight"), 64);
                t.vec(blk(i, "attn_q_norm.bias"), 64);
                t.vec(blk(i, "attn_k_norm.weight"), 64);
                t.vec(blk(i, "attn_k_norm.bias"), 64);
                break;
            case Family::Mpt:
                t.vec(blk(i, "attn_norm.weight"), n_embd);
                t.mat(blk(i, "attn_qkv.weight"), n_embd, qkv);
                t.mat(blk(i, "attn_output.weight"), n_embd, n_embd);
                t.vec(blk(i, "ffn_norm.weight"), n_embd);
                t.mat(blk(i, "ffn_down.weight"), n_ff, n_embd);
                t.mat(blk(i, "ffn_up.weight"), n_embd, n_ff);
                break;
            // These models returned before the loop; the case keeps the switch covering every
            // enumerator.
            case Family::EmbdOnly:
                break;
        }
    }
    return t.list;
}

// Edits run as reshape, omit, add. A tensor from add_tensors can therefore be neither reshaped nor
// omitted, and omitting a name while adding it again moves it to the end of the list with the new
// type and shape.
std::vector<TensorSpec> edited_tensors(const ModelSpec& s, uint32_t n_vocab) {
    std::vector<TensorSpec> list = base_tensors(s, n_vocab);
    for (const TensorSpec& r : s.reshape_tensors) {
        bool found = false;
        for (TensorSpec& t : list) {
            if (t.name == r.name) {
                t.type  = r.type;
                t.shape = r.shape;
                found   = true;
            }
        }
        // An edit that matches nothing is an error, so a misspelt name cannot yield an intact file
        // where a broken fixture was wanted.
        if (!found) fail(fmt("--shape: the model has no tensor '%s'", r.name.c_str()));
    }
    for (const std::string& name : s.omit_tensors) {
        const size_t before = list.size();
        // i advances only when nothing was erased, because an erase shifts the next element into
        // position i.
        for (size_t i = 0; i < list.size();) {
            if (list[i].name == name) {
                list.erase(list.begin() + (long)i);
            } else {
                ++i;
            }
        }
        if (list.size() == before) fail(fmt("--omit-tensor: the model has no tensor '%s'", name.c_str()));
    }
    for (const TensorSpec& t : s.add_tensors) list.push_back(t);
    return list;
}

// ---------------------------------------------------------------------------
// Vocabularies

// Three-letter pieces (plain and after the word marker), for vocabularies of
// realistic size (32000); made only when a vocabulary needs them.
const size_t k_spm_three_letter = 2 * 26 * 26 * 26;

// Pieces that can each be split into two earlier pieces (single characters
// aside), so that the runtime's special-token check finds nothing unusual:
// the first `wanted` of them (all of up to two letters at least).
std::vector<std::string> spm_pieces(size_t wanted) {
    // The order below matters: make_vocab uses a prefix of this list, so the parts of a piece must
    // come before it. The groups up to two letters hold 74 single characters, 52 marked letters,
    // 676 pairs and 676 marked pairs, 1478 in all.
    const std::string space = utf8(0x2581); // the SentencePiece word marker
    std::vector<std::string> p;
    p.push_back(space);
    for (char c = 'a'; c <= 'z'; ++c) p.push_back(std::string(1, c));
    for (char c = 'A'; c <= 'Z'; ++c) p.push_back(std::string(1, c));
    for (char c = '0'; c <= '9'; ++c) p.push_back(std::string(1, c));
    for (const char* c : {".", ",", ";", ":", "!", "?", "'", "\"", "-", "(", ")"}) p.push_back(c);
    for (char c = 'a'; c <= 'z'; ++c) p.push_back(space + c);
    for (char c = 'A'; c <= 'Z'; ++c) p.push_back(space + c);
    for (char a = 'a'; a <= 'z'; ++a) {
        for (char b = 'a'; b <= 'z'; ++b) p.push_back(std::string{a, b});
    }
    for (char a = 'a'; a <= 'z'; ++a) {
        for (char b = 'a'; b <= 'z'; ++b) p.push_back(space + std::string{a, b});
    }
    // Unmarked triples come first, then marked ones. The size test sits in the innermost loop, so
    // once `wanted` is reached the outer loops run on without adding anything; spm_pieces(0)
    // therefore returns just the 1478 shorter pieces.
    for (const std::string& lead : {std::string(), space}) {
        for (char a = 'a'; a <= 'z'; ++a) {
            for (char b = 'a'; b <= 'z'; ++b) {
                for (char c = 'a'; c <= 'z' && p.size() < wanted; ++c) p.push_back(lead + std::string{a, b, c});
            }
        }
    }
    return p;
}

// Merges "left right" whose left and right are tokens before them.
std::vector<std::pair<std::string, std::string>> bpe_merges() {
    // The list has 26 + 676 + 676 = 1378 merges. make_vocab takes them from the front, so the
    // order must hold for every cut: no merge may use a token that a later one creates.
    const std::string space = utf8(0x0120); // byte-level form of ' '
    std::vector<std::pair<std::string, std::string>> m;
    for (char c = 'a'; c <= 'z'; ++c) m.push_back({space, std::string(1, c)});
    for (char a = 'a'; a <= 'z'; ++a) {
        for (char b = 'a'; b <= 'z'; ++b) m.push_back({std::string(1, a), std::string(1, b)});
    }
    // The left side is a space-and-letter token made by the first loop, so this group cannot move
    // ahead of it.
    for (char a = 'a'; a <= 'z'; ++a) {
        for (char b = 'a'; b <= 'z'; ++b) m.push_back({space + a, std::string(1, b)});
    }
    return m;
}

// Large enough for both kinds: 259 fixed tokens plus 61 pieces for Spm, or 256 byte tokens, 63
// merges and the end token for Bpe.
const uint32_t k_default_n_vocab = 320;

// ---------------------------------------------------------------------------
// Metadata entries, kept as text until written

struct Entry {
    std::string              key;
    // Decides which of the fields below count: elem and items for GGUF_TYPE_ARRAY, text for
    // everything else. set_entry ignores the others, so a stale elem does no harm after a retype.
    enum gguf_type           type;
    enum gguf_type           elem = GGUF_TYPE_COUNT; // arrays
    std::string              text;                   // scalars
    std::vector<std::string> items;                  // arrays
};

// Nine significant digits are enough to identify any float, so the value survives the trip through
// text: 1e-5f becomes 9.99999975e-06 and reads back as the same float.
std::string ftext(float v) { return fmt("%.9g", v); }

// An empty text gives no elements, which is how an empty array is asked for. Otherwise empty
// fields are kept: "a,,b" gives three elements and "a," gives two. There is no escape, so an
// element cannot contain a comma.
std::vector<std::string> split_commas(const std::string& s) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    size_t start = 0;
    for (;;) {
        const size_t comma = s.find(',', start);
        out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Lists the keys in file order, before any edit. Numbers are turned into text here and back into
// numbers in set_entry, so that apply_key_edits can change a type without knowing the old one.
std::vector<Entry> base_entries(const ModelSpec& s, const VocabData& v) {
    const ArchInfo& a = arch_info(s.arch);
    const std::string p = s.arch + ".";
    std::vector<Entry> e;
    auto str = [&](const std::string& k, const std::string& val) { e.push_back({k, GGUF_TYPE_STRING, GGUF_TYPE_COUNT, val, {}}); };
    auto u32 = [&](const std::string& k, uint32_t val) { e.push_back({k, GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, fmt("%u", val), {}}); };
    auto f32 = [&](const std::string& k, float val) { e.push_back({k, GGUF_TYPE_FLOAT32, GGUF_TYPE_COUNT, ftext(val), {}}); };

    str("general.architecture", s.arch);
    str("general.name", s.name);
    if (s.file_type != -2) {
        // A value of 0 or more is written as given, even where it disagrees with wtype. With the
        // default -1, an F16 model gets 1 and an F32 model 0.
        u32("general.file_type", s.file_type >= 0 ? (uint32_t)s.file_type
                                                  : (s.wtype == GGML_TYPE_F16 ? 1u : 0u));
    }
    u32(p + "context_length", s.n_ctx);
    u32(p + "embedding_length", s.n_embd);
    u32(p + "block_count", s.n_layer);
    u32(p + "feed_forward_length", s.n_ff);
    u32(p + "attention.head_count", s.n_head);
    if (s.n_head_kv) u32(p + "attention.head_count_kv", s.n_head_kv);
    if (s.n_rot) u32(p + "rope.dimension_count", s.n_rot);
    if (a.rope) f32(p + "rope.freq_base", s.rope_freq_base);
    if (a.rms_norm) {
        f32(p + "attention.layer_norm_rms_epsilon", s.norm_rms_eps);
    } else {
        f32(p + "attention.layer_norm_epsilon", s.norm_eps);
    }
    if (a.family == Family::Mpt) {
        f32(p + "attention.max_alibi_bias", s.max_alibi_bias);
        if (s.clamp_kqv != 0.0f) f32(p + "attention.clamp_kqv", s.clamp_kqv);
    }

    // Without tokens the whole tokenizer group is left out, special ids included.
    if (!v.tokens.empty()) {
        str("tokenizer.ggml.model", v.model);
        e.push_back({"tokenizer.ggml.tokens", GGUF_TYPE_ARRAY, GGUF_TYPE_STRING, "", v.tokens});
        if (!v.scores.empty()) {
            Entry scores{"tokenizer.ggml.scores", GGUF_TYPE_ARRAY, GGUF_TYPE_FLOAT32, "", {}};
            for (float x : v.scores) scores.items.push_back(ftext(x));
            e.push_back(scores);
        }
        // Written for both kinds of vocabulary; items runs parallel to the tokens, one type per
        // token.
        Entry types{"tokenizer.ggml.token_type", GGUF_TYPE_ARRAY, GGUF_TYPE_INT32, "", {}};
        for (int32_t x : v.types) types.items.push_back(fmt("%d", x));
        e.push_back(types);
        if (!v.merges.empty()) {
            e.push_back({"tokenizer.ggml.merges", GGUF_TYPE_ARRAY, GGUF_TYPE_STRING, "", v.merges});
        }
        // A negative id means that the vocabulary has no such token. Bpe leaves unk at -1, so its
        // files carry no unknown_token_id.
        if (v.bos >= 0) u32("tokenizer.ggml.bos_token_id", (uint32_t)v.bos);
        if (v.eos >= 0) u32("tokenizer.ggml.eos_token_id", (uint32_t)v.eos);
        if (v.unk >= 0) u32("tokenizer.ggml.unknown_token_id", (uint32_t)v.unk);
    }
    return e;
}

// Runs retype, set, omit. A key created by set_keys cannot be retyped, but it can be omitted
// again, and a set on a retyped key replaces the converted value. Retyping or omitting an absent
// key is an error; setting one appends it.
void apply_key_edits(const ModelSpec& s, std::vector<Entry>& entries) {
    // The pointer goes into the vector and is invalid after a push_back or erase, so each edit
    // looks its key up afresh.
    auto find = [&](const std::string& key) -> Entry* {
        for (Entry& e : entries) {
            if (e.key == key) return &e;
        }
        return nullptr;
    };
    for (const auto& r : s.retype_keys) {
        Entry* e = find(r.first);
        if (e == nullptr) fail(fmt("--retype: the model has no key '%s'", r.first.c_str()));
        // Retyping u32 context_length "128" to an array gives a u32 array holding 128. A key that
        // is already an array stays as it is.
        if (r.second == GGUF_TYPE_ARRAY) {
            if (e->type != GGUF_TYPE_ARRAY) {
                // a one-element array of the old value
                e->elem  = e->type;
                e->items = {e->text};
            }
        } else if (e->type == GGUF_TYPE_ARRAY) {
            // an array becomes its element count, or its elements joined as text
            std::string joined;
            for (size_t i = 0; i < e->items.size(); ++i) joined += (i ? "," : "") + e->items[i];
            // A token list of 320 entries retyped to u32 becomes 320; retyped to a string it
            // becomes the tokens joined by commas.
            e->text = r.second == GGUF_TYPE_STRING ? joined : fmt("%zu", e->items.size());
            e->items.clear();
        }
        // Set last, because the branches above still need the old type, both to choose a case and
        // to fill elem. Between scalar types this is the whole edit: the text stays and set_entry
        // converts it.
        e->type = r.second;
    }
    for (const KeyValue& kv : s.set_keys) {
        Entry n{kv.key, kv.type, kv.elem_type, kv.value, {}};
        if (kv.type == GGUF_TYPE_ARRAY) {
            // For an array the value lives in items only, so the joined text is dropped.
            n.text.clear();
            n.items = split_commas(kv.value);
        }
        // Overwriting through the pointer keeps the key's place in the file; a new key goes to the
        // end.
        if (Entry* e = find(kv.key)) {
            *e = n;
        } else {
            entries.push_back(n);
        }
    }
    for (const std::string& key : s.omit_keys) {
        bool found = false;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].key == key) {
                entries.erase(entries.begin() + (long)i);
                found = true;
                // One erase is enough: base_entries writes no key twice and set_keys replaces
                // instead of duplicating. It also ends the loop before the shifted indices matter.
                break;
            }
        }
        if (!found) fail(fmt("--omit-key: the model has no key '%s'", key.c_str()));
    }
}

// Text to numbers; a text that is no number reads as 0, so that retyping a
// string key gives a key of the new type.
int64_t to_i64(const std::string& t) { return strtoll(t.c_str(), nullptr, 0); }
// Base 0 accepts "0x10" as 16 and reads "010" as octal 8, here and in to_i64. A negative text
// wraps, and the casts in set_entry keep the low bits: as u8, "-1" gives 255 and "300" gives 44.
uint64_t to_u64(const std::string& t) {
    return t.size() > 0 && t[0] == '-' ? (uint64_t)strtoll(t.c_str(), nullptr, 0)
                                       : strtoull(t.c_str(), nullptr, 0);
}
double to_f64(const std::string& t) { return strtod(t.c_str(), nullptr); }
// Words are compared before numbers. Other text goes through to_i64, so "2" is true, while "yes"
// and "0.5" read as 0 and are false.
bool to_bool(const std::string& t) { return t == "true" || (t != "false" && to_i64(t) != 0); }

// T must be the C++ type that matches e.elem, because the buffer is handed over untyped with only
// elem to describe it.
template <typename T>
void set_array(gguf_context* ctx, const Entry& e, T (*conv)(const std::string&)) {
    // a plain buffer: std::vector<bool> has no contiguous data
    std::unique_ptr<T[]> vals(new T[e.items.size() + 1]);
    // The extra slot gives the buffer at least one element even for an empty array; it is never
    // filled, and the count passed below leaves it out.
    for (size_t i = 0; i < e.items.size(); ++i) vals[i] = conv(e.items[i]);
    gguf_set_arr_data(ctx, e.key.c_str(), e.elem, vals.get(), (int)e.items.size());
}

// The one place where an entry's text becomes a typed value. It runs after the edits, so a
// general.name of "mkmodel" retyped to u32 arrives here as text and is stored as 0.
void set_entry(gguf_context* ctx, const Entry& e) {
    const char* k = e.key.c_str();
    switch (e.type) {
        case GGUF_TYPE_UINT8:   gguf_set_val_u8(ctx, k, (uint8_t)to_u64(e.text)); break;
        case GGUF_TYPE_INT8:    gguf_set_val_i8(ctx, k, (int8_t)to_i64(e.text)); break;
        case GGUF_TYPE_UINT16:  gguf_set_val_u16(ctx, k, (uint16_t)to_u64(e.text)); break;
        case GGUF_TYPE_INT16:   gguf_set_val_i16(ctx, k, (int16_t)to_i64(e.text)); break;
        case GGUF_TYPE_UINT32:  gguf_set_val_u32(ctx, k, (uint32_t)to_u64(e.text)); break;
        case GGUF_TYPE_INT32:   gguf_set_val_i32(ctx, k, (int32_t)to_i64(e.text)); break;
        case GGUF_TYPE_FLOAT32: gguf_set_val_f32(ctx, k, (float)to_f64(e.text)); break;
        case GGUF_TYPE_BOOL:    gguf_set_val_bool(ctx, k, to_bool(e.text)); break;
        case GGUF_TYPE_STRING:  gguf_set_val_str(ctx, k, e.text.c_str()); break;
        case GGUF_TYPE_UINT64:  gguf_set_val_u64(ctx, k, to_u64(e.text)); break;
        case GGUF_TYPE_INT64:   gguf_set_val_i64(ctx, k, to_i64(e.text)); break;
        case GGUF_TYPE_FLOAT64: gguf_set_val_f64(ctx, k, to_f64(e.text)); break;
        case GGUF_TYPE_ARRAY:
            switch (e.elem) {
                case GGUF_TYPE_STRING: {
                    std::vector<const char*> ptrs;
                    // The pointers refer to the strings inside e.items, which must stay unchanged
                    // until the call below is done.
                    for (const std::string& item : e.items) ptrs.push_back(item.c_str());
                    gguf_set_arr_str(ctx, k, ptrs.data(), (int)ptrs.size());
                    break;
                }
                // The explicit template argument is needed: a lambda converts to a function
                // pointer only when T is not being deduced from it.
                case GGUF_TYPE_UINT8:   set_array<uint8_t>(ctx, e, [](const std::string& t) { return (uint8_t)to_u64(t); }); break;
                case GGUF_TYPE_INT8:    set_array<int8_t>(ctx, e, [](const std::string& t) { return (int8_t)to_i64(t); }); break;
                case GGUF_TYPE_UINT16:  set_array<uint16_t>(ctx, e, [](const std::string& t) { return (uint16_t)to_u64(t); }); break;
                case GGUF_TYPE_INT16:   set_array<int16_t>(ctx, e, [](const std::string& t) { return (int16_t)to_i64(t); }); break;
                case GGUF_TYPE_UINT32:  set_array<uint32_t>(ctx, e, [](const std::string& t) { return (uint32_t)to_u64(t); }); break;
                case GGUF_TYPE_INT32:   set_array<int32_t>(ctx, e, [](const std::string& t) { return (int32_t)to_i64(t); }); break;
                case GGUF_TYPE_FLOAT32: set_array<float>(ctx, e, [](const std::string& t) { return (float)to_f64(t); }); break;
                case GGUF_TYPE_BOOL:    set_array<bool>(ctx, e, [](const std::string& t) { return to_bool(t); }); break;
                case GGUF_TYPE_UINT64:  set_array<uint64_t>(ctx, e, to_u64); break;
                case GGUF_TYPE_INT64:   set_array<int64_t>(ctx, e, to_i64); break;
                case GGUF_TYPE_FLOAT64: set_array<double>(ctx, e, to_f64); break;
                // Reached by nested arrays, and by an array from set_keys whose elem_type was left
                // at its default, GGUF_TYPE_COUNT.
                default: fail(fmt("key '%s': arrays hold scalars or strings", k));
            }
            break;
        default: fail(fmt("key '%s': invalid type %d", k, (int)e.type));
    }
}

// These deleters let unique_ptr release the C contexts on every way out of write_model, including
// the exceptions raised by fail.
struct GgufFree {
    void operator()(gguf_context* c) const { gguf_free(c); }
};
struct GgmlFree {
    void operator()(ggml_context* c) const { ggml_free(c); }
};

} // namespace

// ---------------------------------------------------------------------------
// Public functions

bool parse_gguf_type(const std::string& name, enum gguf_type* type) {
    // The index is the enum value, so the names must stay in the order of gguf_type, and a type
    // added there needs its name at the same position.
    static const char* const names[GGUF_TYPE_COUNT] = {
        "u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64",
    };
    for (int t = 0; t < GGUF_TYPE_COUNT; ++t) {
        if (name == names[t]) {
            *type = (enum gguf_type)t;
            return true;
        }
    }
    // On failure *type keeps its former value; callers must look at the result first.
    return false;
}

// Takes its names from ggml itself, so it accepts whatever types the linked library has without a
// table here.
bool parse_ggml_type(const std::string& name, enum ggml_type* type) {
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        if (ggml_blck_size((enum ggml_type)t) == 0) continue; // retired rows
        if (name == ggml_type_name((enum ggml_type)t)) {
            *type = (enum ggml_type)t;
            return true;
        }
    }
    return false;
}

// The result depends on the spec alone. write_model relies on that: it gets one vocabulary through
// model_tensors for the shapes and another for the keys, and their token counts must agree. A
// token's id is its index in tokens.
VocabData make_vocab(const ModelSpec& s) {
    VocabData v;
    const Vocab kind = s.vocab == Vocab::Default ? arch_info(s.arch).vocab : s.vocab;
    if (kind == Vocab::None) return v;
    const uint32_t n_vocab = s.n_vocab ? s.n_vocab : k_default_n_vocab;

    if (kind == Vocab::Spm) {
        const uint32_t fixed = 3 + 256;
        // 259 fixed tokens, 1478 shorter pieces and 35152 three-letter ones make at most 36889. At
        // least one piece is required, so the minimum is 260.
        const size_t most = fixed + spm_pieces(0).size() + k_spm_three_letter;
        if (n_vocab <= fixed || n_vocab > most) {
            fail(fmt("a SentencePiece vocabulary has %u to %zu tokens", fixed + 1, most));
        }
        v.model = "llama";
        v.tokens = {"<unk>", "<s>", "</s>"};
        v.types  = {2, 3, 3}; // unknown, control, control
        // Byte b gets id b + 3, so <0x0A> is token 13.
        for (int b = 0; b < 256; ++b) {
            v.tokens.push_back(fmt("<0x%02X>", b));
            v.types.push_back(6); // byte
        }
        // The fixed tokens have scores too, which keeps scores, types and tokens the same length.
        v.scores.assign(fixed, 0.0f);
        const std::vector<std::string> pieces = spm_pieces(n_vocab - fixed);
        // pieces can be longer than asked for, 1478 entries for the 61 of a default vocabulary, so
        // the loop stops on the token count. The upper limit checked above keeps i inside the
        // list.
        for (uint32_t i = 0; v.tokens.size() < n_vocab; ++i) {
            v.tokens.push_back(pieces[i]);
            v.types.push_back(1);
            // Scores fall by one per piece. SentencePiece-style merging prefers the higher score,
            // so shorter pieces, which come earlier, win over longer ones.
            v.scores.push_back(-(float)i);
        }
        v.bos = 1;
        v.eos = 2;
        v.unk = 0;
        return v;
    }

    const auto merges = bpe_merges();
    // 257 is the byte tokens and the end token with no merges at all; all 1378 merges give 1635.
    if (n_vocab < 257 || n_vocab > 257 + merges.size()) {
        fail(fmt("a BPE vocabulary has 257 to %zu tokens", 257 + merges.size()));
    }
    v.model = "gpt2";
    for (uint32_t cp : byte_level_order()) {
        v.tokens.push_back(utf8(cp));
        v.types.push_back(1);
    }
    // The + 1 keeps the last place for the end token. For 320 tokens the loop stops at 319, after
    // 63 merges.
    for (size_t i = 0; v.tokens.size() + 1 < n_vocab; ++i) {
        v.tokens.push_back(merges[i].first + merges[i].second);
        v.types.push_back(1);
        // A plain space can separate the two halves because the byte-level alphabet writes a space
        // inside a token as U+0120. A merge's position in this list is its rank.
        v.merges.push_back(merges[i].first + " " + merges[i].second);
    }
    v.tokens.push_back("<|endoftext|>");
    v.types.push_back(3);
    // One token serves as both beginning and end, and it is the last id whatever the size.
    v.bos = v.eos = (int32_t)v.tokens.size() - 1;
    return v;
}

std::vector<TensorSpec> model_tensors(const ModelSpec& spec) {
    check_spec(spec);
    const VocabData v = make_vocab(spec);
    // Vocab::None yields no tokens, but the embedding still needs a row count: spec.n_vocab, or
    // 320 if that is 0. Otherwise the real token count decides.
    const uint32_t n_vocab = v.tokens.empty() ? (spec.n_vocab ? spec.n_vocab : k_default_n_vocab)
                                              : (uint32_t)v.tokens.size();
    return edited_tensors(spec, n_vocab);
}

// Builds and checks everything in memory first, so a bad spec or edit fails before the path is
// touched. A failure after the write leaves the file on disk.
void write_model(const ModelSpec& spec, const std::string& path) {
    if (spec.gguf_version == 1) fail("version 1 files have another layout: use version 2 or above");
    const std::vector<TensorSpec> tensors = model_tensors(spec);
    std::vector<Entry> entries = base_entries(spec, make_vocab(spec));
    apply_key_edits(spec, entries);

    std::unique_ptr<gguf_context, GgufFree> gguf(gguf_init_empty());
    if (!gguf) fail("out of memory");
    for (const Entry& e : entries) set_entry(gguf.get(), e);

    // one context holds every tensor with its data until the file is written
    size_t mem = 0;
    // First pass: reject shapes that ggml cannot create and add up the memory, since the context's
    // pool has a fixed size once it is made.
    for (const TensorSpec& t : tensors) {
        if (t.shape.empty() || t.shape.size() > GGML_MAX_DIMS) {
            fail(fmt("tensor '%s': 1 to %d dimensions", t.name.c_str(), GGML_MAX_DIMS));
        }
        if (t.shape[0] % ggml_blck_size(t.type) != 0) {
            fail(fmt("tensor '%s': ne0 %lld is not a multiple of the %s block size %d", t.name.c_str(),
                     (long long)t.shape[0], ggml_type_name(t.type), ggml_blck_size(t.type)));
        }
        // Counts elements, then whole blocks. A 64 by 320 matrix has 20480 elements and takes
        // 81920 bytes as F32 or 40960 as F16. GGML_MEM_ALIGN leaves room for padding each tensor.
        int64_t n = 1;
        for (int64_t d : t.shape) n *= d;
        mem += ggml_tensor_overhead() + (size_t)(n / ggml_blck_size(t.type)) * ggml_type_size(t.type) +
               GGML_MEM_ALIGN;
    }
    // The null buffer makes ggml allocate the pool itself, and the false for no_alloc puts the
    // tensor data in it, which fill_tensor needs.
    ggml_init_params params = {mem + GGML_MEM_ALIGN, nullptr, false};
    std::unique_ptr<ggml_context, GgmlFree> ctx(ggml_init(params));
    if (!ctx) fail("no tensor context");

    size_t expected = 0;
    for (const TensorSpec& t : tensors) {
        // The limit counts the closing NUL. ggml_set_name would shorten a longer name, and the
        // file would then hold a tensor under another name than the spec's.
        if (t.name.size() >= GGML_MAX_NAME) {
            fail(fmt("tensor '%s': names have at most %d bytes", t.name.c_str(), GGML_MAX_NAME - 1));
        }
        ggml_tensor* x = ggml_new_tensor(ctx.get(), t.type, (int)t.shape.size(), t.shape.data());
        ggml_set_name(x, t.name.c_str());
        fill_tensor(x, spec.seed);
        gguf_add_tensor(gguf.get(), x);
        const size_t a = gguf_get_alignment(gguf.get());
        // Rounds each tensor up to the alignment, as the data section does: with alignment 32, 100
        // bytes count as (100 + 31) / 32 * 32 = 128.
        expected += (ggml_nbytes(x) + a - 1) / a * a;
    }
    // Taken after all keys and tensors are in, because the metadata size covers every key and
    // every tensor's description.
    expected += gguf_get_meta_size(gguf.get());

    // The false asks for the tensor data as well as the metadata.
    gguf_write_to_file(gguf.get(), path.c_str(), false);

    // the writer reports failures on standard error only: check the result
    FILE* f = fopen(path.c_str(), "r+b");
    if (f == nullptr) fail(fmt("cannot open %s after writing: %s", path.c_str(), strerror(errno)));
    // Closes the file on every path, including when fail throws below. The r+b mode keeps the
    // contents and allows the version to be changed through the same handle.
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, fclose);
    // A full disk or a broken write shows up as a length other than the sum of metadata and padded
    // tensors.
    if (fseek(f, 0, SEEK_END) != 0 || ftell(f) != (long)expected) {
        fail(fmt("%s: written incompletely (%ld of %zu bytes)", path.c_str(), ftell(f), expected));
    }
    if (spec.gguf_version != 3) {
        const uint32_t version = spec.gguf_version;
        // The version is the 32-bit field right after the four-byte magic. Overwriting it keeps
        // the length and changes nothing else, so the rest of the file stays in the version 3
        // layout whatever number is written.
        if (fseek(f, 4, SEEK_SET) != 0 || fwrite(&version, sizeof(version), 1, f) != 1) {
            fail(fmt("%s: cannot set the version", path.c_str()));
        }
    }
}

} // namespace mkmodel
