// The graph allocator: the best-fit free list (split, last resort, merging,
// its 256-block limit), padding and reset, in-place takeover and views, the
// counting of consumers across graphs and parse sequences, tensors of other
// buffers, and measured graphs computed in a buffer of exactly their size.
#include "backend-fixture.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace {

using namespace backend_test;
using hostlm_test::assert_regex;

// Offset of a placed tensor from the allocator's base.
size_t offset_of(const ggml_allocr* alloc, const ggml_tensor* t) {
    return (size_t)((const char*)t->data - (const char*)alloc->base);
}

struct Block {
    size_t offset, size;
    bool operator==(const Block& o) const { return offset == o.offset && size == o.size; }
};

std::ostream& operator<<(std::ostream& os, const Block& b) {
    return os << "{" << b.offset << ", " << b.size << "}";
}

std::vector<Block> blocks_of(const ggml_allocr* alloc) {
    std::vector<Block> v;
    for (int i = 0; i < alloc->n_free_blocks; ++i) {
        v.push_back({(size_t)((const char*)alloc->free_blocks[i].addr - (const char*)alloc->base),
                     alloc->free_blocks[i].size});
    }
    return v;
}

using Blocks = std::vector<Block>;

// A tensor of n bytes.
ggml_tensor* bytes(ggml_context* ctx, int64_t n) {
    return ggml_new_tensor_1d(ctx, GGML_TYPE_I8, n);
}

// Caller memory starting on 64 bytes, with canaries on both sides of its
// size bytes.
struct AlignedMemory {
    static constexpr uint8_t kCanary = 0xA5;
    explicit AlignedMemory(size_t size) : size_(size), storage_(size + 192, kCanary) {
        const uintptr_t p = (uintptr_t)storage_.data() + 64;
        data_ = (uint8_t*)((p + 63) & ~(uintptr_t)63);
    }
    void* data() { return data_; }
    bool guards_intact() const {
        for (size_t i = 0; i < storage_.size(); ++i) {
            const uint8_t* p = storage_.data() + i;
            if ((p < data_ || p >= data_ + size_) && *p != kCanary) return false;
        }
        return true;
    }

private:
    size_t size_;
    std::vector<uint8_t> storage_;
    uint8_t* data_;
};

// ---------------------------------------------------------------------------
// The free list

// Blocks of 96, 96 and 4096 bytes in address order, from a 4352-byte buffer:
// a(96) s1(32) b(96) s2(32) are placed, then a and b are released.
struct ThreeBlocks {
    ThreeBlocks() : memory(4352), ctx(kPoolSize, nullptr, true) {
        alloc.reset(ggml_allocr_new(memory.data(), 4352, 32));
        a  = bytes(ctx, 96);
        s1 = bytes(ctx, 32);
        b  = bytes(ctx, 96);
        s2 = bytes(ctx, 32);
        for (ggml_tensor* t : {a, s1, b, s2}) ggml_allocr_alloc(alloc.get(), t);
        ggml_allocr_release_tensor(alloc.get(), a);
        ggml_allocr_release_tensor(alloc.get(), b);
    }
    AlignedMemory memory;
    hostlm_test::Context ctx;
    Allocr alloc;
    ggml_tensor *a, *s1, *b, *s2;
};

TEST(AllocFreeList, BestFitSplitsTheHigherOfEqualBlocks) {
    ThreeBlocks f;
    ASSERT_EQ(blocks_of(f.alloc.get()), (Blocks{{0, 96}, {128, 96}, {256, 4096}}));

    ggml_tensor* t = bytes(f.ctx, 64);
    ggml_allocr_alloc(f.alloc.get(), t);
    EXPECT_EQ(offset_of(f.alloc.get(), t), 128u) << "equal sizes go to the higher address";
    EXPECT_EQ(blocks_of(f.alloc.get()), (Blocks{{0, 96}, {192, 32}, {256, 4096}}));
    EXPECT_EQ(t->buffer, f.alloc->buffer);

    ggml_tensor* small = bytes(f.ctx, 20); // padded to 32
    ggml_allocr_alloc(f.alloc.get(), small);
    EXPECT_EQ(offset_of(f.alloc.get(), small), 192u) << "the smallest fitting block";
    EXPECT_EQ(blocks_of(f.alloc.get()), (Blocks{{0, 96}, {256, 4096}})) << "used up: removed";
}

TEST(AllocFreeList, LastBlockIsTheLastResort) {
    ThreeBlocks f;
    ggml_tensor* t = bytes(f.ctx, 128);
    ggml_allocr_alloc(f.alloc.get(), t);
    EXPECT_EQ(offset_of(f.alloc.get(), t), 256u);
    EXPECT_EQ(blocks_of(f.alloc.get()), (Blocks{{0, 96}, {128, 96}, {384, 3968}}));
    EXPECT_EQ(ggml_allocr_max_size(f.alloc.get()), 384u);
}

TEST(AllocFreeList, ReleasingMergesNeighbours) {
    ThreeBlocks f;
    ggml_allocr_release_tensor(f.alloc.get(), f.s1);
    EXPECT_EQ(blocks_of(f.alloc.get()), (Blocks{{0, 224}, {256, 4096}}))
        << "s1 between two free blocks: all three become one";
    ggml_allocr_release_tensor(f.alloc.get(), f.s2);
    EXPECT_EQ(blocks_of(f.alloc.get()), (Blocks{{0, 4352}}));

    // a tensor that ends where a block starts moves that block down
    ggml_tensor* x = bytes(f.ctx, 64);
    ggml_tensor* y = bytes(f.ctx, 64);
    ggml_allocr_alloc(f.alloc.get(), x);
    ggml_allocr_alloc(f.alloc.get(), y);
    ggml_allocr_release_tensor(f.alloc.get(), y);
    EXPECT_EQ(blocks_of(f.alloc.get()), (Blocks{{64, 4288}}));
    ggml_allocr_release_tensor(f.alloc.get(), x);
    EXPECT_EQ(blocks_of(f.alloc.get()), (Blocks{{0, 4352}}));
}

TEST(AllocFreeList, NotEnoughSpace) {
    ThreeBlocks f;
    ggml_tensor* huge = bytes(f.ctx, 4097);
    EXPECT_DEATH(ggml_allocr_alloc(f.alloc.get(), huge),
                 "ggml_allocr_alloc: not enough space in the buffer \\(needed 4128, largest block "
                 "available 4096\\)(.|\n)*GGML_ASSERT: .*not enough space in the buffer");

    // the exact rest fits and leaves no block at all
    ggml_tensor* rest = bytes(f.ctx, 4096);
    ggml_allocr_alloc(f.alloc.get(), rest);
    ggml_tensor* first = bytes(f.ctx, 96);
    ggml_allocr_alloc(f.alloc.get(), first);
    ggml_tensor* second = bytes(f.ctx, 96);
    ggml_allocr_alloc(f.alloc.get(), second);
    EXPECT_EQ(f.alloc->n_free_blocks, 0);
    EXPECT_DEATH(ggml_allocr_alloc(f.alloc.get(), bytes(f.ctx, 1)),
                 "needed 32, largest block available 0");
}

TEST(AllocFreeList, AtMost256Blocks) {
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    Allocr alloc(ggml_allocr_new_measure(32));
    std::vector<ggml_tensor*> ts;
    for (int i = 0; i < 512; ++i) {
        ts.push_back(bytes(ctx, 32));
        ggml_allocr_alloc(alloc.get(), ts.back());
    }
    // every other tensor: a block of its own between two live ones
    for (int i = 0; i < 510; i += 2) ggml_allocr_release_tensor(alloc.get(), ts[i]);
    EXPECT_EQ(alloc->n_free_blocks, 256) << "255 gaps and the tail";
    EXPECT_DEATH(ggml_allocr_release_tensor(alloc.get(), ts[510]), "out of free blocks");

    // a release that merges needs no new block
    ggml_allocr_release_tensor(alloc.get(), ts[511]);
    EXPECT_EQ(alloc->n_free_blocks, 256);
    ggml_allocr_release_tensor(alloc.get(), ts[1]);
    EXPECT_EQ(alloc->n_free_blocks, 255) << "joins the gaps on both sides";
}

TEST(AllocFreeList, PaddingBaseAndReset) {
    AlignedMemory memory(1024);
    char* data = (char*)memory.data();
    hostlm_test::Context ctx(kPoolSize, nullptr, true);

    // a base 3 bytes past an alignment boundary: the first block starts at
    // the next multiple of 32 and the buffer loses those 29 bytes
    Allocr alloc(ggml_allocr_new(data + 3, 1000, 32));
    EXPECT_FALSE(ggml_allocr_is_measure(alloc.get()));
    EXPECT_EQ(blocks_of(alloc.get()), (Blocks{{29, 971}}));

    ggml_tensor* t = bytes(ctx, 10);
    ggml_tensor* u = bytes(ctx, 33);
    ggml_allocr_alloc(alloc.get(), t);
    ggml_allocr_alloc(alloc.get(), u);
    EXPECT_EQ(t->data, data + 32);
    EXPECT_EQ(u->data, data + 64) << "10 bytes take 32";
    EXPECT_EQ(ggml_allocr_max_size(alloc.get()), 29u + 32 + 64);

    ggml_allocr_reset(alloc.get());
    EXPECT_EQ(blocks_of(alloc.get()), (Blocks{{29, 971}}));
    EXPECT_EQ(ggml_allocr_max_size(alloc.get()), 125u) << "reset keeps the size reached";

    // a buffer smaller than its alignment padding has no room, not a huge one
    Allocr tiny(ggml_allocr_new(data + 3, 20, 32));
    EXPECT_EQ(blocks_of(tiny.get()), (Blocks{{29, 0}}));
    EXPECT_DEATH(ggml_allocr_alloc(tiny.get(), bytes(ctx, 1)), "largest block available 0");
}

TEST(AllocFreeList, ViewsAndPlacedTensorsAreRefused) {
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    Allocr alloc(ggml_allocr_new_measure(32));
    ggml_tensor* t = bytes(ctx, 64);
    ggml_tensor* v = ggml_view_1d(ctx, t, 16, 0);
    EXPECT_DEATH(ggml_allocr_alloc(alloc.get(), v), assert_regex("!ggml_is_view(tensor)"));
    ggml_allocr_alloc(alloc.get(), t);
    EXPECT_DEATH(ggml_allocr_alloc(alloc.get(), t), assert_regex("tensor->data == NULL"));
}

TEST(AllocFreeList, MeasureRange) {
    Allocr alloc(ggml_allocr_new_measure(64));
    EXPECT_TRUE(ggml_allocr_is_measure(alloc.get()));
    EXPECT_EQ(alloc->base, (void*)0x1000);
    EXPECT_EQ(ggml_backend_buffer_get_size(alloc->buffer), SIZE_MAX - 4096);
    EXPECT_EQ(blocks_of(alloc.get()), (Blocks{{0, SIZE_MAX - 4096}}));
    EXPECT_EQ(ggml_allocr_max_size(alloc.get()), 0u);
}

// ---------------------------------------------------------------------------
// Graphs: in place, views, consumers

// An allocator over 64 KiB of caller memory with alignment 32; inputs and
// weights with data of their own, outside its buffer.
struct GraphFixture {
    GraphFixture() : memory(64 * 1024), data_ctx(kPoolSize), ctx(kPoolSize, nullptr, true) {
        alloc.reset(ggml_allocr_new(memory.data(), 64 * 1024, 32));
    }
    ggml_tensor* outside(int64_t ne0, int64_t ne1 = 1) {
        ggml_tensor* t = ggml_new_tensor_2d(data_ctx, GGML_TYPE_F32, ne0, ne1);
        ggml_set_zero(t);
        return t;
    }
    ggml_tensor* input(int64_t ne0, int64_t ne1 = 1) {
        return ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    }
    size_t allocate(std::initializer_list<ggml_tensor*> results) {
        graph = hostlm_test::new_graph();
        for (ggml_tensor* r : results) ggml_build_forward_expand(graph.get(), r);
        return ggml_allocr_alloc_graph(alloc.get(), graph.get());
    }
    bool in_free_list(const ggml_tensor* t) const {
        for (int i = 0; i < alloc->n_free_blocks; ++i) {
            const char* start = (const char*)alloc->free_blocks[i].addr;
            const char* p = (const char*)t->data;
            if (p >= start && p < start + alloc->free_blocks[i].size) return true;
        }
        return false;
    }

    AlignedMemory memory;
    hostlm_test::Context data_ctx;
    hostlm_test::Context ctx;
    Allocr alloc;
    std::unique_ptr<ggml_cgraph> graph;
};

// x -> SCALE -> SOFT_MAX with one consumer each: both take over x's memory.
TEST(AllocGraph, InPlaceChainSharesTheFirstIntermediate) {
    GraphFixture f;
    ggml_tensor* a = f.outside(10, 3);
    ggml_tensor* b = f.outside(10, 3);
    ggml_tensor* x = ggml_add(f.ctx, a, b);
    ggml_tensor* s = ggml_scale(f.ctx, x, ggml_new_f32(f.data_ctx, 0.5f));
    ggml_tensor* m = ggml_soft_max(f.ctx, s);
    const size_t size = f.allocate({m});

    EXPECT_EQ(s->data, x->data);
    EXPECT_EQ(m->data, x->data);
    EXPECT_EQ(s->view_src, x);
    EXPECT_EQ(m->view_src, x) << "a view of the owner, not of the view s";
    EXPECT_EQ(size, 128u) << "x's 120 bytes, padded; nothing else is placed";
    EXPECT_FALSE(f.in_free_list(x)) << "the result lives there";
}

// The first intermediate of the chain is a weight: SCALE gets fresh memory,
// which SOFT_MAX then takes over.
TEST(AllocGraph, OutsideTensorsAreNeverTakenOver) {
    GraphFixture f;
    ggml_tensor* w = f.outside(10, 3);
    ggml_tensor* s = ggml_scale(f.ctx, w, ggml_new_f32(f.data_ctx, 0.5f));
    ggml_tensor* m = ggml_soft_max(f.ctx, s);
    f.allocate({m});
    EXPECT_NE(s->data, w->data);
    EXPECT_EQ(s->view_src, nullptr);
    EXPECT_EQ(m->data, s->data);
    EXPECT_EQ(w->buffer, nullptr);
}

// MUL whose first source has another consumer reuses its second source.
TEST(AllocGraph, InPlaceFallsBackToTheNextSource) {
    GraphFixture f;
    ggml_tensor* in = f.outside(8);
    ggml_tensor* p = ggml_sqr(f.ctx, in);
    ggml_tensor* q = ggml_sqrt(f.ctx, in);
    ggml_tensor* m = ggml_mul(f.ctx, p, q);
    ggml_tensor* r = ggml_add(f.ctx, m, p);
    f.allocate({r});
    EXPECT_EQ(m->data, q->data);
    EXPECT_EQ(m->view_src, q);
    EXPECT_NE(p->data, q->data);
    EXPECT_EQ(r->view_src, q) << "m, tried first, qualifies: r joins q's memory through it";
}

// x = SQR of a weight; the node built on top of it may take x over.
TEST(AllocGraph, InPlaceNeedsAnOperationOfTheSetAndTheSameLayout) {
    using Build = ggml_tensor* (*)(ggml_context*, ggml_tensor*);
    const struct {
        Build build;
        bool shared;
        const char* what;
    } cases[] = {
        {[](ggml_context* c, ggml_tensor* x) { return ggml_gelu(c, x); }, true,
         "UNARY of the same layout"},
        {[](ggml_context* c, ggml_tensor* x) { return ggml_cont(c, x); }, false,
         "CONT is not in the in-place set"},
        {[](ggml_context* c, ggml_tensor* x) { return ggml_gelu(c, ggml_transpose(c, x)); }, false,
         "the transposed view has other strides than the node"},
        {[](ggml_context* c, ggml_tensor* x) { return ggml_sum_rows(c, x); }, false,
         "another shape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GraphFixture f;
        ggml_tensor* x = ggml_sqr(f.ctx, f.outside(6, 6));
        ggml_tensor* y = c.build(f.ctx, x);
        f.allocate({y});
        EXPECT_EQ(y->data == x->data, c.shared);
    }
}

// A node whose only qualifying source is a view takes over the view's
// source only when the view starts at offset 0.
TEST(AllocGraph, ViewAtAnOffsetGetsFreshMemory) {
    const struct {
        size_t offset;
        bool shared;
        const char* what;
    } cases[] = {
        {0, true, "a view at offset 0: the node becomes a view of x"},
        {16, false, "a view 16 bytes in: fresh memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GraphFixture f;
        ggml_tensor* x = ggml_sqr(f.ctx, f.outside(8));
        ggml_tensor* v = ggml_view_1d(f.ctx, x, 4, c.offset);
        ggml_tensor* y = ggml_sqr(f.ctx, v);
        f.allocate({y});
        EXPECT_EQ(v->data, (char*)x->data + c.offset);
        EXPECT_EQ(v->buffer, x->buffer) << "a view takes its place from its source";
        EXPECT_EQ(y->data == x->data, c.shared);
        EXPECT_EQ(y->view_src, c.shared ? x : nullptr);
    }
}

TEST(AllocGraph, NothingReleasedMeansTheSumOfPaddedSizes) {
    GraphFixture f;
    ggml_tensor* a = f.input(5);                 // 20 bytes -> 32
    ggml_tensor* s = ggml_sum_rows(f.ctx, a);    // 4 -> 32
    ggml_tensor* c = ggml_concat(f.ctx, a, a);   // 40 -> 64
    ggml_custom3_op_t fun = [](ggml_tensor*, const ggml_tensor*, const ggml_tensor*,
                               const ggml_tensor*, int, int, void*) {};
    ggml_tensor* out = ggml_map_custom3(f.ctx, a, s, c, fun, 1, nullptr); // 20 -> 32
    EXPECT_EQ(f.allocate({out}), 160u);
    EXPECT_EQ(offset_of(f.alloc.get(), a), 0u);
    EXPECT_EQ(offset_of(f.alloc.get(), out), 128u);
    EXPECT_EQ(a->buffer, f.alloc->buffer) << "an input without data is placed on first use";
}

// Weights in context memory or in another buffer reach the release path
// and are skipped.
TEST(AllocGraph, TensorsOfOtherBuffersAreNeverFreed) {
    CpuPlace other(4096);
    GraphFixture f;
    ggml_tensor* in_ctx = f.outside(16);
    ggml_tensor* in_buffer = other.tensor(GGML_TYPE_F32, 16);
    ggml_tensor* x = ggml_add(f.ctx, f.input(16), in_ctx);
    ggml_tensor* y = ggml_mul(f.ctx, x, in_buffer);
    ggml_tensor* z = ggml_sqr(f.ctx, ggml_sum_rows(f.ctx, y));
    f.allocate({z});

    for (ggml_tensor* w : {in_ctx, in_buffer}) {
        EXPECT_FALSE(f.in_free_list(w));
        const Blocks before = blocks_of(f.alloc.get());
        ggml_allocr_release_tensor(f.alloc.get(), w);
        EXPECT_EQ(blocks_of(f.alloc.get()), before);
    }
    EXPECT_EQ(in_buffer->buffer, other.buffer.get());
    EXPECT_EQ(in_ctx->buffer, nullptr);
}

// A view made after its source was placed has data but no buffer; the
// allocator adopts it, as a node or as a source. A VIEW node counts as a view
// of its source, so its consumer may take the memory over.
TEST(AllocGraph, ViewsOfPlacedTensorsAreAdopted) {
    const struct {
        bool leaf;
        bool shared;
        const char* what;
    } cases[] = {
        {false, true, "a VIEW node"},
        {true, false, "a view without operation: a leaf, seen only as a source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GraphFixture f;
        ggml_tensor* in = f.input(8);
        ggml_allocr_alloc(f.alloc.get(), in);
        ggml_tensor* v = c.leaf ? ggml_view_tensor(f.ctx, in) : ggml_view_1d(f.ctx, in, 8, 0);
        ASSERT_EQ(v->buffer, nullptr);
        ASSERT_EQ(v->data, in->data);
        ggml_tensor* y = ggml_scale(f.ctx, v, ggml_new_f32(f.data_ctx, 2.0f));
        f.allocate({y});
        EXPECT_EQ(v->buffer, f.alloc->buffer);
        EXPECT_EQ(y->data == in->data, c.shared);
    }
}

// Parents are released at barriers only: without one until the end, a chain
// of copies keeps every link.
TEST(AllocGraph, ParseSequenceReleasesAtBarriers) {
    const struct {
        std::vector<int> seq;
        std::vector<size_t> offsets; // of x, c1, c2, c3
        const char* what;
    } cases[] = {
        {{}, {0, 32, 0, 32}, "graph order: each link reuses the one before the last"},
        {{0, -1, 1, -1, 2, -1}, {0, 32, 0, 32}, "a barrier after every node: the same"},
        {{0, 1, 2, -1}, {0, 32, 64, 96}, "one barrier at the end: nothing is reused"},
        {{0, 1, -1, 2, -1}, {0, 32, 64, 0}, "x and c1 go back after the first two nodes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GraphFixture f;
        ggml_tensor* x = f.input(5);
        ggml_tensor* c1 = ggml_cont(f.ctx, x);
        ggml_tensor* c2 = ggml_cont(f.ctx, c1);
        ggml_tensor* c3 = ggml_cont(f.ctx, c2);
        ggml_allocr_set_parse_seq(f.alloc.get(), c.seq.data(), (int)c.seq.size());
        f.allocate({c3});
        const std::vector<size_t> got = {offset_of(f.alloc.get(), x), offset_of(f.alloc.get(), c1),
                                         offset_of(f.alloc.get(), c2),
                                         offset_of(f.alloc.get(), c3)};
        EXPECT_EQ(got, c.offsets);
    }
    GraphFixture f;
    std::vector<int> too_long(GGML_ALLOCR_MAX_PARSE_SEQ + 1, 0);
    EXPECT_DEATH(ggml_allocr_set_parse_seq(f.alloc.get(), too_long.data(), (int)too_long.size()),
                 assert_regex("n >= 0 && n <= GGML_ALLOCR_MAX_PARSE_SEQ"));
}

// Two graphs at once: inputs placed first, outputs of the first released for
// the second; a measuring allocator reports the larger of its graphs.
TEST(AllocGraph, SeveralGraphsInputsAndOutputs) {
    GraphFixture f;
    ggml_tensor* in0 = f.input(8);  // 32 bytes
    ggml_tensor* out0 = ggml_sum_rows(f.ctx, ggml_cont(f.ctx, in0));
    ggml_tensor* in1 = f.input(16); // 64 bytes
    ggml_tensor* out1 = ggml_cont(f.ctx, in1);
    auto g0 = hostlm_test::new_graph();
    auto g1 = hostlm_test::new_graph();
    ggml_build_forward_expand(g0.get(), out0);
    ggml_build_forward_expand(g1.get(), out1);

    ggml_cgraph* graphs[2] = {g0.get(), g1.get()};
    ggml_tensor* inputs0[] = {in0, nullptr};
    ggml_tensor* outputs0[] = {out0, nullptr};
    ggml_tensor** inputs[2] = {inputs0, nullptr};
    ggml_tensor** outputs[2] = {outputs0, nullptr};
    const size_t size = ggml_allocr_alloc_graph_n(f.alloc.get(), graphs, 2, inputs, outputs);

    // graph 0: in0 at 0, cont at 32; in0 is released and out0 takes its
    // place; then cont goes back, and out0 as an output: all free again
    EXPECT_EQ(offset_of(f.alloc.get(), in0), 0u);
    EXPECT_EQ(offset_of(f.alloc.get(), out0), 0u);
    // graph 1 reuses the whole range (with out0 kept it would start at 32)
    EXPECT_EQ(offset_of(f.alloc.get(), in1), 0u);
    EXPECT_EQ(offset_of(f.alloc.get(), out1), 64u);
    EXPECT_EQ(size, 128u);

    // a smaller graph after a reset: the size reached stays
    ggml_allocr_reset(f.alloc.get());
    EXPECT_EQ(f.allocate({ggml_sqr(f.ctx, f.input(2))}), 128u);
}

// ---------------------------------------------------------------------------
// Measure, then compute in a buffer of exactly the measured size

float add_row_index(float v, int64_t row) { return v + (float)row; }

// Adds the row index to every element; tasks take every nth row.
void custom_rows(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
    const int64_t nr = ggml_nrows(a);
    for (int64_t r = ith; r < nr; r += nth) {
        const float* s = (const float*)((const char*)a->data + r * a->nb[1]);
        float* d = (float*)((char*)dst->data + r * dst->nb[1]);
        for (int64_t i = 0; i < a->ne[0]; ++i) d[i] = add_row_index(s[i], r);
    }
}

struct Weights {
    explicit Weights(uint32_t seed) : ctx(kPoolSize), rng(seed) {
        emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 10);
        gain = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
        bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
        for (ggml_tensor* t : {emb, gain, bias}) {
            const std::vector<float> v = rng.uniform_vector(ggml_nelements(t));
            std::memcpy(t->data, v.data(), ggml_nbytes(t));
        }
        scale = ggml_new_f32(ctx, 0.75f);
    }
    hostlm_test::Context ctx;
    hostlm_test::Rng rng;
    ggml_tensor *emb, *gain, *bias, *scale;
};

const int32_t kTokens[6] = {3, 1, 4, 1, 5, 9};

// A small network of the operations the CPU computes; tokens is its input.
struct Net {
    Net(ggml_context* ctx, const Weights& w) {
        tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 6);
        ggml_tensor* x = ggml_get_rows(ctx, w.emb, tokens);        // {16, 6}
        ggml_tensor* h = ggml_mul(ctx, x, w.gain);
        h = ggml_add(ctx, h, w.bias);
        h = ggml_scale(ctx, h, w.scale);
        ggml_tensor* m = ggml_mul(ctx, ggml_gelu(ctx, h), ggml_silu(ctx, h));
        ggml_tensor* c = ggml_concat(ctx, m, x);                   // {16, 6, 2}
        ggml_tensor* r = ggml_sum_rows(ctx, c);                    // {1, 6, 2}
        out = ggml_map_custom1(ctx, ggml_sqr(ctx, r), custom_rows, GGML_N_TASKS_MAX, nullptr);
        // a view 64 bytes into a live tensor, and a second result
        side = ggml_sqr(ctx, ggml_view_1d(ctx, c, 16, 64));
        graph = hostlm_test::new_graph();
        ggml_build_forward_expand(graph.get(), out);
        ggml_build_forward_expand(graph.get(), side);
    }
    ggml_tensor *tokens, *out, *side;
    std::unique_ptr<ggml_cgraph> graph;
};

// Sum of the padded sizes of every tensor the allocator would place.
size_t sum_of_sizes(const ggml_cgraph& g, size_t alignment) {
    size_t sum = 0;
    for (int i = 0; i < g.n_nodes; ++i) {
        if (g.nodes[i]->view_src == nullptr) {
            sum += (ggml_nbytes(g.nodes[i]) + alignment - 1) / alignment * alignment;
        }
    }
    return sum + 32; // the token input
}

std::vector<uint8_t> bytes_of(const ggml_tensor* t) {
    const uint8_t* p = (const uint8_t*)t->data;
    return std::vector<uint8_t>(p, p + ggml_nbytes(t));
}

TEST(AllocCompute, MeasuredGraphMatchesTheContextGraph) {
    const Weights w(1234);
    SCOPED_TRACE(w.rng.seed_text());
    constexpr size_t kAlign = 64; // the CPU backend's, so one measure serves both cases
    constexpr int kThreads = 3;

    // reference: every tensor with memory of its own
    hostlm_test::Context ref_ctx(kPoolSize);
    Net ref(ref_ctx, w);
    std::memcpy(ref.tokens->data, kTokens, sizeof(kTokens));
    ASSERT_EQ(hostlm_test::compute_graph(ref.graph.get(), kThreads), GGML_EXIT_SUCCESS);

    // measure: the input first, as the runtimes place theirs; no data is
    // written to the fake addresses
    hostlm_test::Context measure_ctx(kPoolSize, nullptr, true);
    Net measured(measure_ctx, w);
    const size_t sum = sum_of_sizes(*measured.graph, kAlign);
    Allocr measure(ggml_allocr_new_measure(kAlign));
    ggml_allocr_alloc(measure.get(), measured.tokens);
    const size_t size = ggml_allocr_alloc_graph(measure.get(), measured.graph.get());
    EXPECT_LT(size, sum) << "memory is reused";

    const struct {
        bool through_backend;
        const char* what;
    } cases[] = {
        {false, "caller memory of exactly the measured size, canaries around it"},
        {true, "a CPU backend buffer, uploaded and computed through the backend"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hostlm_test::Context ctx(kPoolSize, nullptr, true);
        Net net(ctx, w);

        AlignedMemory memory(size);
        Backend cpu(ggml_backend_cpu_init());
        ggml_backend_cpu_set_n_threads(cpu.get(), kThreads);
        Buffer buffer;
        Allocr alloc;
        if (c.through_backend) {
            buffer.reset(ggml_backend_alloc_buffer(cpu.get(), size));
            alloc.reset(ggml_allocr_new_from_buffer(buffer.get()));
        } else {
            alloc.reset(ggml_allocr_new(memory.data(), size, kAlign));
        }
        // the buffer's start may lie before its first aligned address
        const size_t lead = (size_t)((char*)alloc->free_blocks[0].addr - (char*)alloc->base);

        ggml_allocr_alloc(alloc.get(), net.tokens);
        if (c.through_backend) {
            ggml_backend_tensor_set(net.tokens, kTokens, 0, sizeof(kTokens));
        } else {
            std::memcpy(net.tokens->data, kTokens, sizeof(kTokens));
        }
        EXPECT_EQ(ggml_allocr_alloc_graph(alloc.get(), net.graph.get()), lead + size)
            << "the same walk reaches the same size";

        if (c.through_backend) {
            ggml_backend_graph_compute(cpu.get(), net.graph.get());
        } else {
            ASSERT_EQ(hostlm_test::compute_graph(net.graph.get(), kThreads), GGML_EXIT_SUCCESS);
            EXPECT_TRUE(memory.guards_intact());
        }
        EXPECT_EQ(bytes_of(net.out), bytes_of(ref.out));
        EXPECT_EQ(bytes_of(net.side), bytes_of(ref.side));
    }
}

// ---------------------------------------------------------------------------
// A decoder layer: the transformer kernels on allocator-placed memory

constexpr int kEmbd = 64, kHeads = 4, kHead = kEmbd / kHeads, kFf = 96, kVocab = 20;
constexpr int kBatch = 5, kPast = 3, kCtx = 16, kKv = kPast + kBatch;

// Fills a tensor's host memory from floats, narrowing to F16 where it is one.
void fill(ggml_tensor* t, const std::vector<float>& v, void* dst = nullptr) {
    void* out = dst != nullptr ? dst : t->data;
    if (t->type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t*)out, (int)v.size());
    } else {
        std::memcpy(out, v.data(), v.size() * sizeof(float));
    }
}

struct LayerWeights {
    explicit LayerWeights(uint32_t seed) : ctx(kPoolSize), rng(seed) {
        emb = make(GGML_TYPE_F32, kEmbd, kVocab);
        attn_norm = make(GGML_TYPE_F32, kEmbd, 1);
        wq = make(GGML_TYPE_F16, kEmbd, kEmbd); // F16 weights: converted inputs, a work buffer
        wk = make(GGML_TYPE_F32, kEmbd, kEmbd);
        wv = make(GGML_TYPE_F16, kEmbd, kEmbd);
        wo = make(GGML_TYPE_F32, kEmbd, kEmbd);
        ffn_norm = make(GGML_TYPE_F32, kEmbd, 1);
        w1 = make(GGML_TYPE_F16, kEmbd, kFf);
        w2 = make(GGML_TYPE_F32, kFf, kEmbd);
        w3 = make(GGML_TYPE_F32, kEmbd, kFf);
        kq_scale = ggml_new_f32(ctx, 1.0f / 4.0f);
        cache_init = rng.uniform_vector((size_t)kEmbd * kCtx);
    }
    ggml_tensor* make(ggml_type type, int64_t ne0, int64_t ne1) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
        fill(t, rng.uniform_vector(ggml_nelements(t), -0.5f, 0.5f));
        return t;
    }
    hostlm_test::Context ctx;
    hostlm_test::Rng rng;
    ggml_tensor *emb, *attn_norm, *wq, *wk, *wv, *wo, *ffn_norm, *w1, *w2, *w3, *kq_scale;
    std::vector<float> cache_init; // the K and V caches start with these values
};

const int32_t kLayerTokens[kBatch] = {7, 0, 19, 7, 3};
const int32_t kLayerPos[kBatch] = {3, 4, 5, 6, 7};

// One decoder layer over kBatch tokens after kPast cached ones, writing its
// keys and values into F16 caches (V transposed) as the LLaMA runtime does.
struct Layer {
    Layer(ggml_context* ctx, const LayerWeights& w, ggml_tensor* k_cache, ggml_tensor* v_cache) {
        tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, kBatch);
        pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, kBatch);
        const size_t f16 = sizeof(ggml_fp16_t);

        ggml_tensor* x = ggml_get_rows(ctx, w.emb, tokens);
        ggml_tensor* cur = ggml_mul(ctx, ggml_rms_norm(ctx, x, 1e-5f), w.attn_norm);
        ggml_tensor* q = ggml_rope(
            ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, w.wq, cur), kHead, kHeads, kBatch), pos,
            kHead, 0, kCtx);
        ggml_tensor* k = ggml_rope(
            ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, w.wk, cur), kHead, kHeads, kBatch), pos,
            kHead, 0, kCtx);
        ggml_tensor* v = ggml_transpose(ctx, ggml_mul_mat(ctx, w.wv, cur));

        graph = hostlm_test::new_graph();
        ggml_build_forward_expand(
            graph.get(),
            ggml_cpy(ctx, k, ggml_view_1d(ctx, k_cache, kBatch * kEmbd, kPast * kEmbd * f16)));
        ggml_build_forward_expand(
            graph.get(), ggml_cpy(ctx, v, ggml_view_2d(ctx, v_cache, kBatch, kEmbd, kCtx * f16,
                                                       kPast * f16)));

        ggml_tensor* keys = ggml_view_3d(ctx, k_cache, kHead, kKv, kHeads, kEmbd * f16,
                                         kHead * f16, 0);
        ggml_tensor* vals = ggml_view_3d(ctx, v_cache, kKv, kHead, kHeads, kCtx * f16,
                                         kCtx * kHead * f16, 0);
        kq = ggml_mul_mat(ctx, keys, ggml_permute(ctx, q, 0, 2, 1, 3));
        probs = ggml_soft_max(ctx, ggml_diag_mask_inf(ctx, ggml_scale(ctx, kq, w.kq_scale), kPast));
        ggml_tensor* kqv = ggml_permute(ctx, ggml_mul_mat(ctx, vals, probs), 0, 2, 1, 3);
        ggml_tensor* attn = ggml_mul_mat(ctx, w.wo, ggml_cont_2d(ctx, kqv, kEmbd, kBatch));
        ggml_tensor* h = ggml_add(ctx, attn, x);

        ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, h, 1e-5f), w.ffn_norm);
        ggml_tensor* gate = ggml_silu(ctx, ggml_mul_mat(ctx, w.w1, y));
        ggml_tensor* up = ggml_mul_mat(ctx, w.w3, y);
        out = ggml_add(ctx, ggml_mul_mat(ctx, w.w2, ggml_mul(ctx, gate, up)), h);
        ggml_build_forward_expand(graph.get(), out);
    }
    ggml_tensor *tokens, *pos, *kq, *probs, *out;
    std::unique_ptr<ggml_cgraph> graph;
};

TEST(AllocCompute, DecoderLayerMatchesTheContextGraph) {
    const LayerWeights w(977);
    SCOPED_TRACE(w.rng.seed_text());
    constexpr size_t kAlign = 64;
    constexpr int kThreads = 4;

    // reference: every tensor and both caches in context memory
    hostlm_test::Context ref_ctx(kPoolSize);
    ggml_tensor* ref_k = ggml_new_tensor_1d(ref_ctx, GGML_TYPE_F16, kEmbd * kCtx);
    ggml_tensor* ref_v = ggml_new_tensor_1d(ref_ctx, GGML_TYPE_F16, kEmbd * kCtx);
    fill(ref_k, w.cache_init);
    fill(ref_v, w.cache_init);
    Layer ref(ref_ctx, w, ref_k, ref_v);
    std::memcpy(ref.tokens->data, kLayerTokens, sizeof(kLayerTokens));
    std::memcpy(ref.pos->data, kLayerPos, sizeof(kLayerPos));
    ASSERT_EQ(hostlm_test::compute_graph(ref.graph.get(), kThreads), GGML_EXIT_SUCCESS);

    // the caches live in a buffer of their own, as a runtime keeps them
    Backend cpu(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(cpu.get(), kThreads);
    Buffer kv_buffer(ggml_backend_alloc_buffer(cpu.get(), 4 * kEmbd * kCtx));
    Allocr kv_alloc(ggml_allocr_new_from_buffer(kv_buffer.get()));
    hostlm_test::Context kv_ctx(kPoolSize, nullptr, true);
    ggml_tensor* k_cache = ggml_new_tensor_1d(kv_ctx, GGML_TYPE_F16, kEmbd * kCtx);
    ggml_tensor* v_cache = ggml_new_tensor_1d(kv_ctx, GGML_TYPE_F16, kEmbd * kCtx);
    ggml_allocr_alloc(kv_alloc.get(), k_cache);
    ggml_allocr_alloc(kv_alloc.get(), v_cache);
    std::vector<ggml_fp16_t> halves(kEmbd * kCtx);
    fill(k_cache, w.cache_init, halves.data());

    // measure, then place the layer in a buffer of exactly that size
    hostlm_test::Context measure_ctx(kPoolSize, nullptr, true);
    Layer measured(measure_ctx, w, k_cache, v_cache);
    size_t sum = 0;
    for (int i = 0; i < measured.graph->n_nodes; ++i) {
        const ggml_tensor* t = measured.graph->nodes[i];
        if (t->view_src == nullptr) sum += (ggml_nbytes(t) + kAlign - 1) / kAlign * kAlign;
    }
    Allocr measure(ggml_allocr_new_measure(kAlign));
    ggml_allocr_alloc(measure.get(), measured.tokens);
    ggml_allocr_alloc(measure.get(), measured.pos);
    const size_t size = ggml_allocr_alloc_graph(measure.get(), measured.graph.get());
    EXPECT_LT(size, sum) << "memory is reused";

    Buffer buffer(ggml_backend_alloc_buffer(cpu.get(), size));
    Allocr alloc(ggml_allocr_new_from_buffer(buffer.get()));
    // the buffer's start may lie before its first aligned address
    const size_t lead = (size_t)((char*)alloc->free_blocks[0].addr - (char*)alloc->base);
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    Layer net(ctx, w, k_cache, v_cache);
    ggml_backend_tensor_set(k_cache, halves.data(), 0, ggml_nbytes(k_cache));
    ggml_backend_tensor_set(v_cache, halves.data(), 0, ggml_nbytes(v_cache));
    ggml_allocr_alloc(alloc.get(), net.tokens);
    ggml_allocr_alloc(alloc.get(), net.pos);
    ggml_backend_tensor_set(net.tokens, kLayerTokens, 0, sizeof(kLayerTokens));
    ggml_backend_tensor_set(net.pos, kLayerPos, 0, sizeof(kLayerPos));
    EXPECT_EQ(ggml_allocr_alloc_graph(alloc.get(), net.graph.get()), lead + size);

    // scaling, masking and soft-max work in the scores' own memory
    EXPECT_EQ(net.probs->data, net.kq->data);
    EXPECT_EQ(net.probs->view_src, net.kq);

    ggml_backend_graph_compute(cpu.get(), net.graph.get());
    std::vector<uint8_t> out(ggml_nbytes(net.out));
    ggml_backend_tensor_get(net.out, out.data(), 0, out.size());
    EXPECT_EQ(out, bytes_of(ref.out));
    for (float v : read_f32(ref.out)) ASSERT_TRUE(std::isfinite(v));
    for (const auto& pair : {std::make_pair(k_cache, ref_k), std::make_pair(v_cache, ref_v)}) {
        EXPECT_EQ(bytes_of(pair.first), bytes_of(pair.second)) << "the cache writes agree";
    }
    EXPECT_EQ(k_cache->buffer, kv_buffer.get()) << "never taken over by the graph's allocator";
}

} // namespace
