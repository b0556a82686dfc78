// The runtime's start-up tables that follow the name tables: the offload
// table of graph-node base names with its byte trie, then the byte-to-text
// table `special`. Built before main in this order (declaration order within
// this file), never changed afterwards, destroyed at exit in reverse order.
// Nothing here reads another file's tables while it is built, so the order
// between files does not matter.
#include "graph.h"

// ---------------------------------------------------------------------------
// llm_offload_trie

llm_offload_trie::llm_offload_trie() : root(new node) {}

llm_offload_trie::llm_offload_trie(
    const std::vector<std::pair<std::string, llm_offload_func_e>>& map)
    : llm_offload_trie() {
    for (const auto& it : map) add(it.first.c_str(), it.second);
}

void llm_offload_trie::add(const char* name, llm_offload_func_e func) {
    node* cur = root.get();
    for (const unsigned char* p = (const unsigned char*)name; *p; ++p) {
        std::unique_ptr<node>& child = cur->children[*p];
        if (!child) child.reset(new node);
        cur = child.get();
    }
    cur->func = func;
}

const llm_offload_func_e* llm_offload_trie::find(const char* name) const {
    const node* cur = root.get();
    for (const unsigned char* p = (const unsigned char*)name; *p; ++p) {
        cur = cur->children[*p].get();
        if (cur == nullptr) return nullptr;
    }
    return &cur->func;
}

// ---------------------------------------------------------------------------
// The offload table: base names the graph builders give their tensors
// before the layer suffix.

const std::vector<std::pair<std::string, llm_offload_func_e>> k_offload_map = {
    {"pos_embd",    LLM_OFFLOAD_NR},
    {"inp_norm",    LLM_OFFLOAD_NR},
    {"inp_norm_w",  LLM_OFFLOAD_NR},
    {"inp_norm_wb", LLM_OFFLOAD_NR},

    {"inp_pos",         LLM_OFFLOAD_KQ},
    {"KQ_scale",        LLM_OFFLOAD_KQ},
    {"KQ_mask",         LLM_OFFLOAD_KQ},
    {"K_shift",         LLM_OFFLOAD_KQ},
    {"K_shifted",       LLM_OFFLOAD_KQ},
    {"wqkv",            LLM_OFFLOAD_KQ},
    {"bqkv",            LLM_OFFLOAD_KQ},
    {"wqkv_clamped",    LLM_OFFLOAD_KQ},
    {"tmpk",            LLM_OFFLOAD_KQ},
    {"tmpq",            LLM_OFFLOAD_KQ},
    {"Kcur",            LLM_OFFLOAD_KQ},
    {"Qcur",            LLM_OFFLOAD_KQ},
    {"krot",            LLM_OFFLOAD_KQ},
    {"qrot",            LLM_OFFLOAD_KQ},
    {"kpass",           LLM_OFFLOAD_KQ},
    {"qpass",           LLM_OFFLOAD_KQ},
    {"krotated",        LLM_OFFLOAD_KQ},
    {"qrotated",        LLM_OFFLOAD_KQ},
    {"q",               LLM_OFFLOAD_KQ},
    {"k",               LLM_OFFLOAD_KQ},
    {"kq",              LLM_OFFLOAD_KQ},
    {"kq_scaled",       LLM_OFFLOAD_KQ},
    {"kq_scaled_alibi", LLM_OFFLOAD_KQ},
    {"kq_masked",       LLM_OFFLOAD_KQ},

    {"tmpv",            LLM_OFFLOAD_V},
    {"Vcur",            LLM_OFFLOAD_V},
    {"kq_soft_max",     LLM_OFFLOAD_V},
    {"v",               LLM_OFFLOAD_V},
    {"kqv",             LLM_OFFLOAD_V},
    {"kqv_merged",      LLM_OFFLOAD_V},
    {"kqv_merged_cont", LLM_OFFLOAD_V},
    {"kqv_wo",          LLM_OFFLOAD_V},
    {"kqv_out",         LLM_OFFLOAD_V},

    {"norm",          LLM_OFFLOAD_LAYER},
    {"norm_w",        LLM_OFFLOAD_LAYER},
    {"norm_wb",       LLM_OFFLOAD_LAYER},
    {"attn_norm",     LLM_OFFLOAD_LAYER},
    {"attn_norm_2",   LLM_OFFLOAD_LAYER},
    {"ffn_inp",       LLM_OFFLOAD_LAYER},
    {"ffn_norm",      LLM_OFFLOAD_LAYER},
    {"ffn_up",        LLM_OFFLOAD_LAYER},
    {"ffn_up_b",      LLM_OFFLOAD_LAYER},
    {"ffn_gate",      LLM_OFFLOAD_LAYER},
    {"ffn_gate_b",    LLM_OFFLOAD_LAYER},
    {"ffn_gate_par",  LLM_OFFLOAD_LAYER},
    {"ffn_down",      LLM_OFFLOAD_LAYER},
    {"ffn_down_b",    LLM_OFFLOAD_LAYER},
    {"ffn_out",       LLM_OFFLOAD_LAYER},
    {"ffn_silu",      LLM_OFFLOAD_LAYER},
    {"ffn_gelu",      LLM_OFFLOAD_LAYER},
    {"ffn_relu",      LLM_OFFLOAD_LAYER},
    {"ffn_sqr(relu)", LLM_OFFLOAD_LAYER},
    {"l_out",         LLM_OFFLOAD_LAYER},

    {"result_norm",   LLM_OFFLOAD_EMB},
    {"result_output", LLM_OFFLOAD_OUT},
};

const llm_offload_trie k_offload_func_trie(k_offload_map);

// ---------------------------------------------------------------------------
// special

namespace {

// Bytes that stand for themselves; the other 68, in increasing order, map to
// U+0100 upwards.
bool byte_keeps_its_code(int b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174; }

std::vector<std::string> make_special() {
    std::vector<std::string> table(256);
    unsigned next = 0x100;
    for (int b = 0; b < 256; ++b) {
        const unsigned cp = byte_keeps_its_code(b) ? (unsigned)b : next++;
        std::string& text = table[b];
        if (cp < 0x80) {
            text += (char)cp;
        } else {
            // every code point here is below U+0800: two bytes
            text += (char)(0xC0 | (cp >> 6));
            text += (char)(0x80 | (cp & 0x3F));
        }
    }
    return table;
}

} // namespace

const std::vector<std::string> special = make_special();
