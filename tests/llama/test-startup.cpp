// The start-up tables: the offload table and its byte trie, and the
// byte-to-text table `special`.
#include "graph.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(OffloadTrie, Lookups) {
    struct Row {
        const char* name;
        bool        found;
        llm_offload_func_e kind;
    } rows[] = {
        {"kqv_merged_cont", true, LLM_OFFLOAD_V},
        {"kqv_merged", true, LLM_OFFLOAD_V},      // a prefix of a stored name, stored itself
        {"kqv_merged_c", true, LLM_OFFLOAD_NONE}, // passes through stored nodes only
        {"kqx", false, LLM_OFFLOAD_NONE},          // leaves the trie
        {"ffn_sqr(relu)", true, LLM_OFFLOAD_LAYER},
        {"q", true, LLM_OFFLOAD_KQ}, // continued by qrot, qpass, qrotated
        {"result", true, LLM_OFFLOAD_NONE},
        {"", true, LLM_OFFLOAD_NONE}, // the root
        {"result_norm", true, LLM_OFFLOAD_EMB},
        {"result_output", true, LLM_OFFLOAD_OUT},
        {"result_output_", false, LLM_OFFLOAD_NONE},
        {"inp_norm_wb", true, LLM_OFFLOAD_NR},
        {"KQ_mask", true, LLM_OFFLOAD_KQ},
        {"KQ_MASK", false, LLM_OFFLOAD_NONE}, // bytes compare exactly
        {"kq_mask", true, LLM_OFFLOAD_NONE},  // on the way to kq_masked
        {"l_out-3", false, LLM_OFFLOAD_NONE},  // formatted names are not base names
        {"\xff", false, LLM_OFFLOAD_NONE},     // high bytes index the children too
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const llm_offload_func_e* kind = k_offload_func_trie.find(r.name);
        ASSERT_EQ(kind != nullptr, r.found);
        if (kind) {
            EXPECT_EQ(*kind, r.kind);
        }
    }
}

TEST(OffloadTrie, TableAndTrieAgree) {
    ASSERT_EQ(k_offload_map.size(), 59u);
    std::set<std::string> names;
    int per_kind[7] = {};
    for (const auto& it : k_offload_map) {
        names.insert(it.first);
        per_kind[it.second]++;
        const llm_offload_func_e* kind = k_offload_func_trie.find(it.first.c_str());
        ASSERT_NE(kind, nullptr) << it.first;
        EXPECT_EQ(*kind, it.second) << it.first;
    }
    EXPECT_EQ(names.size(), 59u); // distinct, so the insertion order does not matter
    EXPECT_EQ(per_kind[LLM_OFFLOAD_NONE], 0);
    EXPECT_EQ(per_kind[LLM_OFFLOAD_LAYER], 20);
    EXPECT_EQ(per_kind[LLM_OFFLOAD_KQ], 24);
    EXPECT_EQ(per_kind[LLM_OFFLOAD_V], 9);
    EXPECT_EQ(per_kind[LLM_OFFLOAD_NR], 4);
    EXPECT_EQ(per_kind[LLM_OFFLOAD_EMB], 1);
    EXPECT_EQ(per_kind[LLM_OFFLOAD_OUT], 1);
}

TEST(OffloadTrie, OwnTrie) {
    llm_offload_trie trie;
    EXPECT_EQ(*trie.find(""), LLM_OFFLOAD_NONE);
    EXPECT_EQ(trie.find("a"), nullptr);
    trie.add("", LLM_OFFLOAD_OUT); // an empty name is stored at the root
    trie.add("ab", LLM_OFFLOAD_V);
    EXPECT_EQ(*trie.find(""), LLM_OFFLOAD_OUT);
    EXPECT_EQ(*trie.find("a"), LLM_OFFLOAD_NONE);
    EXPECT_EQ(*trie.find("ab"), LLM_OFFLOAD_V);
    trie.add("ab", LLM_OFFLOAD_KQ); // a later kind replaces the earlier
    EXPECT_EQ(*trie.find("ab"), LLM_OFFLOAD_KQ);
}

TEST(Special, ByteToText) {
    ASSERT_EQ(special.size(), 256u);
    struct Row {
        int         byte;
        const char* text;
    } rows[] = {
        {0, "\xc4\x80"},   // U+0100: the first byte without a printable code
        {10, "\xc4\x8a"},  // U+010A
        {32, "\xc4\xa0"},  // U+0120
        {33, "!"},
        {65, "A"},
        {126, "~"},
        {127, "\xc4\xa1"}, // U+0121
        {160, "\xc5\x82"}, // U+0142
        {161, "\xc2\xa1"}, // keeps its code
        {172, "\xc2\xac"},
        {173, "\xc5\x83"}, // U+0143: the last of the 68
        {174, "\xc2\xae"},
        {255, "\xc3\xbf"},
    };
    for (const Row& r : rows) EXPECT_EQ(special[r.byte], r.text) << r.byte;
    std::set<std::string> distinct(special.begin(), special.end());
    EXPECT_EQ(distinct.size(), 256u);
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(special[b].size(), b >= 33 && b <= 126 ? 1u : 2u) << b;
    }
}

} // namespace
