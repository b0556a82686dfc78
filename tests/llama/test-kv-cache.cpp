// The KV cache's slot bookkeeping: the sequence operations and their edge
// cases as one table, the free-slot search of a decode, the attended width,
// clear, the token count and the printcache dump.
#include "context-fixture.h"
#include "context.h"

#include <climits>
#include <functional>

namespace {

// A slot as the tables write it: position, delta, sequence ids.
struct Cell {
    // -1 marks an empty slot. The field order matters, because the tables fill this struct by
    // position.
    llama_pos              pos;
    // The sum of shifts not yet applied to the cached data: a slot at 4 with delta -2, shifted by
    // 3, becomes position 7 with delta 1.
    llama_pos              delta;
    std::set<llama_seq_id> seqs;

    // Lets EXPECT_EQ compare whole vectors of slots, so a change to a slot an operation should
    // have left alone fails too.
    bool operator==(const Cell& o) const {
        return pos == o.pos && delta == o.delta && seqs == o.seqs;
    }
};

// GoogleTest uses this to print slots in a failed comparison, for example "{pos 1, delta 0, seqs 0
// 1}".
std::ostream& operator<<(std::ostream& os, const Cell& c) {
    os << "{pos " << c.pos << ", delta " << c.delta << ", seqs";
    for (llama_seq_id s : c.seqs) os << " " << s;
    return os << "}";
}

// The zero delta takes part in comparisons, so a freed slot that kept its delta does not equal
// this one.
const Cell E = {-1, 0, {}}; // an empty slot

// Size must match the number of slots, and assign resets each slot before its three fields are
// filled. The has_shift flag is left as it was, so a test that checks it needs a fresh cache or
// has to allow for earlier shifts.
void set_cells(llama_kv_cache& cache, const std::vector<Cell>& cells, uint32_t head) {
    cache.size = (uint32_t)cells.size();
    cache.head = head;
    cache.cells.assign(cells.size(), llama_kv_cell());
    for (size_t i = 0; i < cells.size(); ++i) {
        cache.cells[i].pos    = cells[i].pos;
        cache.cells[i].delta  = cells[i].delta;
        cache.cells[i].seq_id = cells[i].seqs;
    }
}

std::vector<Cell> get_cells(const llama_kv_cache& cache) {
    std::vector<Cell> cells;
    for (const llama_kv_cell& c : cache.cells) cells.push_back({c.pos, c.delta, c.seq_id});
    return cells;
}

TEST(KvCache, SequenceOperations) {
    using op = std::function<void(llama_kv_cache&)>;
    // Position equals slot index here, so a position range can be read as a slot range. Sequence 0
    // holds slots 0, 1 and 3, sequence 1 holds 1 and 2, and slot 1 is shared.
    const std::vector<Cell> mixed = {{0, 0, {0}}, {1, 0, {0, 1}}, {2, 0, {1}}, {3, 0, {0}}};
    const struct {
        std::vector<Cell> before;
        uint32_t          head_before;
        // Ranges are half-open, so 2, 3 covers position 2 only; a negative end leaves the range
        // open.
        op                run;
        std::vector<Cell> after;
        // A removal that frees slots moves head to the first of them, even upwards: rm over [1, 4)
        // takes it from 0 to 3, since slot 1 stays in use by sequence 1.
        uint32_t          head_after;
        // Set only when a shift touched a slot; the shift that matches nothing leaves it false.
        bool              has_shift;
        const char*       what;
    } cases[] = {
        {mixed, 4, [](llama_kv_cache& c) { llama_kv_cache_seq_rm(c, -1, 0, -1); },
         {E, E, E, E}, 0, false, "rm of every sequence over all positions empties the cache"},
        {mixed, 4, [](llama_kv_cache& c) { llama_kv_cache_seq_rm(c, 0, -1, -1); },
         {E, {1, 0, {1}}, {2, 0, {1}}, E}, 0, false,
         "rm of one id: a slot shared with another id keeps it; p0 < 0 means 0"},
        {mixed, 3, [](llama_kv_cache& c) { llama_kv_cache_seq_rm(c, 0, 2, 3); },
         mixed, 3, false, "rm in range of a slot holding other ids only: untouched, head kept"},
        {mixed, 3, [](llama_kv_cache& c) { llama_kv_cache_seq_rm(c, -1, 2, 3); },
         {mixed[0], mixed[1], E, mixed[3]}, 2, false, "the same slot with every sequence: emptied"},
        {mixed, 0, [](llama_kv_cache& c) { llama_kv_cache_seq_rm(c, 0, 1, 4); },
         {mixed[0], {1, 0, {1}}, mixed[2], E}, 3, false,
         "rm over [1, 4): head goes to the first slot it freed"},
        {mixed, 3, [](llama_kv_cache& c) { llama_kv_cache_seq_rm(c, 5, 0, -1); },
         mixed, 3, false, "an id no slot holds changes nothing"},
        {mixed, 3, [](llama_kv_cache& c) { llama_kv_cache_seq_cp(c, 1, 1, 0, -1); },
         mixed, 3, false, "cp onto itself: nothing, head kept"},
        {mixed, 3, [](llama_kv_cache& c) { llama_kv_cache_seq_cp(c, 0, 2, 1, -1); },
         {mixed[0], {1, 0, {0, 1, 2}}, mixed[2], {3, 0, {0, 2}}}, 0, false,
         "cp adds the id to the source's slots in range; head goes to 0"},
        {mixed, 3, [](llama_kv_cache& c) { llama_kv_cache_seq_keep(c, 1); },
         {E, {1, 0, {1}}, {2, 0, {1}}, E}, 0, false,
         "keep empties the other slots (head at the first) and leaves the id alone in the rest"},
        {{{0, 0, {1}}, {1, 0, {1, 2}}}, 1, [](llama_kv_cache& c) { llama_kv_cache_seq_keep(c, 1); },
         {{0, 0, {1}}, {1, 0, {1}}}, 1, false, "keep that empties nothing keeps head"},
        {mixed, 3, [](llama_kv_cache& c) { llama_kv_cache_seq_shift(c, 0, 1, -1, 2); },
         {mixed[0], {3, 2, {0, 1}}, mixed[2], {5, 2, {0}}}, 0, true,
         "shift in range: positions and deltas move, head 0 when nothing is freed"},
        {mixed, 3, [](llama_kv_cache& c) { llama_kv_cache_seq_shift(c, 0, 0, 2, -1); },
         {{-1, -1, {}}, {0, -1, {0, 1}}, mixed[2], mixed[3]}, 0, true,
         "a slot taken below position 0 is freed (its delta kept) and head goes to it"},
        {{{4, -2, {0}}}, 0, [](llama_kv_cache& c) { llama_kv_cache_seq_shift(c, 0, 0, -1, 3); },
         {{7, 1, {0}}}, 0, true, "deltas add up until a decode applies them"},
        {{{0, 0, {-1}}, {1, 0, {0}}}, 1,
         [](llama_kv_cache& c) { llama_kv_cache_seq_shift(c, -1, 0, -1, 4); },
         {{4, 4, {-1}}, {1, 0, {0}}}, 0, true, "a negative id shifts only the slots holding it"},
        {mixed, 3, [](llama_kv_cache& c) { llama_kv_cache_seq_shift(c, 7, 0, -1, 4); },
         mixed, 0, false, "a shift that matches nothing still sets head to 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new cache for each row keeps a flag raised by one shift from leaking into the next
        // row.
        llama_kv_cache cache;
        set_cells(cache, c.before, c.head_before);
        c.run(cache);
        EXPECT_EQ(get_cells(cache), c.after);
        EXPECT_EQ(cache.head, c.head_after);
        EXPECT_EQ(cache.has_shift, c.has_shift);
    }
}

// The exported forms work on the context's cache; clear keeps deltas.
TEST(KvCache, ExportedFormsClearAndTokenCount) {
    // Declared before the context built on it, so it is destroyed after it.
    llama_model model;
    llama_context ctx(model, 0);
    // The starting delta of 3 in slot 0 is there for the shift and the clear further down.
    set_cells(ctx.kv_self, {{0, 3, {0}}, {1, 0, {0, 1}}, {2, 0, {1}}, E}, 3);

    EXPECT_EQ(llama_get_kv_cache_token_count(&ctx), 3); // head, not the 3 used slots
    llama_kv_cache_seq_rm(&ctx, 1, 2, 3);
    EXPECT_EQ(get_cells(ctx.kv_self)[2], E);
    // Freeing slot 2 pulled head back from 3 to 2, and the count follows head.
    EXPECT_EQ(llama_get_kv_cache_token_count(&ctx), 2);
    // With both ends negative the copy covers all positions, so slots 0 and 1 gain id 4, and the
    // keep below finds no used slot to empty.
    llama_kv_cache_seq_cp(&ctx, 0, 4, -1, -1);
    EXPECT_EQ(get_cells(ctx.kv_self)[1].seqs, (std::set<llama_seq_id>{0, 1, 4}));
    llama_kv_cache_seq_keep(&ctx, 4);
    EXPECT_EQ(get_cells(ctx.kv_self)[1].seqs, (std::set<llama_seq_id>{4}));
    llama_kv_cache_seq_shift(&ctx, 4, 0, 1, 10);
    // The range [0, 1) matches position 0 only: 0 + 10 = 10, and the delta grows from 3 to 13.
    EXPECT_EQ(get_cells(ctx.kv_self)[0], (Cell{10, 13, {4}}));

    // Positions, sequences and head are reset, but slot 0 still carries its delta of 13
    // afterwards.
    llama_kv_cache_clear(&ctx);
    EXPECT_EQ(get_cells(ctx.kv_self),
              (std::vector<Cell>{{-1, 13, {}}, {-1, 0, {}}, {-1, 0, {}}, {-1, 0, {}}}));
    EXPECT_EQ(llama_get_kv_cache_token_count(&ctx), 0);
    EXPECT_TRUE(ctx.kv_self.has_shift); // only a decode applies and clears it
}

// A batch needs consecutive free slots. The search starts at head, moves past each used slot it
// meets and wraps to 0 when the window would cross the end.
TEST(KvCache, FindSlot) {
    const struct {
        std::vector<Cell> before;
        uint32_t          head_before;
        int               n_tokens;
        bool              found;
        // After a refusal it is where the search stopped. In the fragmented row it starts at 5, is
        // blocked by slot 6, wraps, is blocked by 0, 3 and again 6, and ends at 7.
        uint32_t          head_after; // the first slot of the batch when found
        const char*       what;
    } cases[] = {
        {std::vector<Cell>(8, E), 3, 4, true, 3, "free window at head"},
        {std::vector<Cell>(8, E), 6, 4, true, 0, "window past the end: wraps to slot 0"},
        {{E, E, {0, 0, {0}}, E, E, E, E, E}, 0, 3, true, 3,
         "a used slot in the window: the search resumes after it"},
        {{{0, 0, {0}}, E, E, {1, 0, {0}}, E, E, {2, 0, {0}}, E}, 5, 3, false, 7,
         "no three free slots in a row: refused after testing every slot, no slot changed"},
        {std::vector<Cell>(8, E), 0, 8, true, 0, "the whole cache"},
        {std::vector<Cell>(8, E), 0, 9, false, 0, "more tokens than slots"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        llama_kv_cache cache;
        set_cells(cache, c.before, c.head_before);

        std::vector<llama_pos>    pos((size_t)c.n_tokens);
        std::vector<int32_t>      n_seq((size_t)c.n_tokens, 2);
        std::vector<llama_seq_id> ids  = {5, 6};
        // Each token points at the same two ids. The batch holds bare pointers, so these vectors
        // must outlive the call.
        std::vector<llama_seq_id*> seq((size_t)c.n_tokens, ids.data());
        // Positions from 100 up cannot be confused with those already in the cache.
        for (int i = 0; i < c.n_tokens; ++i) pos[i] = 100 + i;
        llama_batch batch = {};
        batch.n_tokens = c.n_tokens;
        batch.pos      = pos.data();
        batch.n_seq_id = n_seq.data();
        batch.seq_id   = seq.data();

        llama_test::LogCapture log;
        EXPECT_EQ(llama_kv_cache_find_slot(cache, batch), c.found);
        EXPECT_EQ(cache.head, c.head_after);
        // Starting from the slots as they were makes a refused batch prove that nothing was
        // written, and a placed one that its neighbours were left alone.
        std::vector<Cell> expected = c.before;
        if (c.found) {
            // A found window does not wrap, so head + i stays inside the cache: head 3 with 4
            // tokens fills slots 3 to 6.
            for (int i = 0; i < c.n_tokens; ++i) expected[c.head_after + i] = {100 + i, 0, {5, 6}};
        }
        EXPECT_EQ(get_cells(cache), expected);
        // Only the batch larger than the cache is logged; failing to find room in a fragmented
        // cache is silent.
        EXPECT_EQ(log.all(), c.n_tokens > 8 ? "llama_kv_cache_find_slot: n_tokens=9 > n_ctx=8\n" : "");
    }
}

TEST(KvCache, AttendedWidthBound) {
    const struct {
        std::vector<std::pair<uint32_t, Cell>> used; // slots set in a 64-slot cache
        // One past the highest used slot, so slot 40 gives 41. A result of 0 does not prove the
        // cache empty, since slot 0 may be in use.
        uint32_t    bound;
        const char* what;
    } cases[] = {
        {{}, 0, "empty cache"},
        {{{0, {0, 0, {0}}}}, 0, "slot 0 alone is never examined"},
        {{{0, {0, 0, {0}}}, {40, {9, 0, {0}}}}, 41, "the highest used slot counts"},
        {{{40, {9, 0, {}}}, {7, {3, 0, {1}}}}, 8, "a slot without sequences is not used"},
        {{{63, {1, 0, {2}}}}, 64, "the last slot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        llama_kv_cache cache;
        set_cells(cache, std::vector<Cell>(64, E), 0);
        // Use is decided by the sequence ids, not the position: slot 40 with position 9 but no ids
        // is passed over, and slot 7 gives 8.
        for (const auto& u : c.used) {
            cache.cells[u.first].pos    = u.second.pos;
            cache.cells[u.first].seq_id = u.second.seqs;
        }
        EXPECT_EQ(llama_kv_cache_cell_max(cache), c.bound);
    }
}

TEST(KvCache, PrintCache) {
    llama_model model;
    llama_context ctx(model, 0);
    set_cells(ctx.kv_self, {E, E}, 0);
    // GoogleTest allows one stdout capture at a time, so each must be collected before the next
    // begins.
    testing::internal::CaptureStdout();
    printcache(&ctx);
    // A leading newline, then one line per slot with its index, position and delta. Sequence ids
    // are not printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n0= pos:-1 delta:0\n1= pos:-1 delta:0\n");

    // Replacing two slots with one shows that the dump follows the cache's current contents; the
    // negative delta keeps its sign.
    set_cells(ctx.kv_self, {{12, -3, {0}}}, 0);
    testing::internal::CaptureStdout();
    printcache(&ctx);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n0= pos:12 delta:-3\n");
}

} // namespace
