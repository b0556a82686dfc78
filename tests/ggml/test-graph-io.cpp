// Graph export and import: the file layout, a round trip that computes the
// same results (views of views included), and a table of malformed files
// that are rejected with a message and an empty graph.
#include "ggml-impl.h"
#include "support/support.h"

#include <cstdio>
#include <fstream>
#include <iterator>

using namespace hostlm_test;

namespace {

// The header is four 32-bit fields and one 64-bit size, 4 x 4 + 8 = 24. A node record is a leaf
// record followed by six 32-bit source indices, 204 + 6 x 4 = 228. A leaf's data follows its
// record directly, while nodes store no data.
const size_t HEADER = 24, LEAF = 204, NODE = 228;

// A file that cannot be opened gives an empty vector, so callers notice it through their size
// checks.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Opening truncates an existing file, so a shorter case leaves no tail of the previous one. The
// stream closes on return, which flushes the bytes before an import opens the file.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

uint32_t get_u32(const std::vector<uint8_t>& b, size_t at) {
    // Copying is needed because record fields can lie at positions that are not aligned for their
    // type.
    uint32_t v;
    memcpy(&v, &b[at], sizeof(v));
    return v;
}

ggml_tensor* filled(ggml_context* ctx, std::vector<int64_t> ne, float start) {
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, (int)ne.size(), ne.data());
    // Steps of 0.25 are exact in floating point for these starts. The pattern repeats after 13
    // elements, which does not divide the row lengths used here, so neighbouring rows differ and a
    // swapped row is noticed.
    for (int64_t i = 0; i < ggml_nelements(t); ++i) ((float*)t->data)[i] = start + 0.25f * (float)(i % 13);
    return t;
}

// The result of an import, its contexts freed with it.
struct Imported {
    // The tensors this graph points to live in the two contexts below. They may be used only while
    // this object exists.
    std::unique_ptr<ggml_cgraph> graph = new_graph();
    // Starting from null lets the destructor tell which contexts the import created, since a
    // failed one may leave either of them unset.
    ggml_context* data = nullptr;
    ggml_context* eval = nullptr;
    std::string errors;
    explicit Imported(const std::string& path) {
        // The constructor captures stderr itself, so an Imported must not be created while a test
        // has its own capture running.
        testing::internal::CaptureStderr();
        *graph = ggml_graph_import(path.c_str(), &data, &eval);
        errors = testing::internal::GetCapturedStderr();
    }
    ~Imported() {
        if (data) ggml_free(data);
        if (eval) ggml_free(eval);
    }
};

// Export with the table on standard output captured.
std::string export_graph(const ggml_cgraph* graph, const std::string& path) {
    // Only standard output is captured, which leaves a test free to capture stderr around this
    // call and check the export's error messages.
    testing::internal::CaptureStdout();
    ggml_graph_export(graph, path.c_str());
    return testing::internal::GetCapturedStdout();
}

TEST(GraphIo, OneLeafOneNodeHasTheFormatsSize) {
    Context ctx(1 << 20);
    TempDir dir;
    ggml_tensor* a = filled(ctx, {5, 3}, 1.0f);
    // 63 characters and the terminator fill the 64-byte name field completely, so an off-by-one on
    // writing or reading shows here.
    ggml_set_name(a, std::string(63, 'n').c_str()); // the longest name
    ggml_tensor* sq = ggml_sqr(ctx, a);
    std::unique_ptr<ggml_cgraph> graph = new_graph();
    ggml_build_forward_expand(graph.get(), sq);
    // The graph is computed before the export so that sq holds the reference values for the last
    // comparison. The import is computed with another number of threads, which must not matter.
    ASSERT_EQ(compute_graph(graph.get(), 2), GGML_EXIT_SUCCESS);

    const std::string out = export_graph(graph.get(), dir.file("g.ggml"));
    const std::string head = "\nmagic            67676d6c\nversion                 1\nleafs                   1\n"
                             "nodes                   1\neval             ";
    // The comparison stops before the memory size, because that figure depends on the build and is
    // no part of the format.
    EXPECT_EQ(out.substr(0, head.size()), head);
    const std::vector<uint8_t> file = read_file(dir.file("g.ggml"));
    // The leaf's 5 x 3 floats take 60 bytes, so the file has 24 + 264 + 228 = 516 bytes.
    ASSERT_EQ(file.size(), HEADER + (LEAF + 60) + NODE);
    EXPECT_EQ(get_u32(file, 0), 0x67676d6cu);
    // The magic is a 32-bit number stored low byte first, so its letters appear in reverse order
    // on disk.
    EXPECT_EQ(memcmp(file.data(), "lmgg", 4), 0);
    // the node's sources: leaf 0, then five empty slots
    const size_t args = HEADER + LEAF + 60 + LEAF;
    EXPECT_EQ(get_u32(file, args), 0u);
    EXPECT_EQ((int32_t)get_u32(file, args + 4), -1);

    Imported in(dir.file("g.ggml"));
    ASSERT_EQ(in.graph->n_leafs, 1) << in.errors;
    ASSERT_EQ(in.graph->n_nodes, 1);
    const ggml_tensor* leaf = in.graph->leafs[0];
    const ggml_tensor* node = in.graph->nodes[0];
    EXPECT_STREQ(leaf->name, a->name);
    // The whole field is compared, not just the string, so bytes after the terminator have to
    // survive as well.
    EXPECT_EQ(memcmp(node->name, sq->name, GGML_MAX_NAME), 0);
    EXPECT_EQ(memcmp(node->op_params, sq->op_params, GGML_MAX_OP_PARAMS), 0);
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        EXPECT_EQ(leaf->ne[j], a->ne[j]);
        EXPECT_EQ(leaf->nb[j], a->nb[j]);
        EXPECT_EQ(node->ne[j], sq->ne[j]);
        EXPECT_EQ(node->nb[j], sq->nb[j]);
    }
    EXPECT_EQ(node->op, GGML_OP_SQR);
    // Comparing pointers shows that the stored index was resolved to the imported leaf itself and
    // not to a copy of it.
    EXPECT_EQ(node->src[0], leaf);
    EXPECT_EQ(memcmp(leaf->data, a->data, ggml_nbytes(a)), 0);
    ASSERT_EQ(compute_graph(in.graph.get(), 3), GGML_EXIT_SUCCESS);
    // The file contains no node data, so these bytes can only come from the computation just run
    // on the imported graph.
    EXPECT_EQ(memcmp(node->data, sq->data, ggml_nbytes(sq)), 0);
}

TEST(GraphIo, ImportedGraphComputesTheSameResults) {
    Context ctx(16 << 20);
    TempDir dir;
    ggml_tensor* a = filled(ctx, {8, 6}, -1.0f);
    ggml_tensor* b = filled(ctx, {8}, 0.5f);
    ggml_tensor* sum = ggml_add(ctx, a, b);                                  // node 0
    ggml_tensor* prod = ggml_soft_max(ctx, ggml_mul_mat(ctx, sum, a));        // nodes 1, 2
    // The four results share sum and prod and take them through different layouts: swapped axes,
    // nested views, and a window of 3 x 4 elements that keeps the row stride of sum and starts 4
    // bytes in. A lost stride or offset would change the values.
    ggml_tensor* outs[] = {
        ggml_cont(ctx, ggml_transpose(ctx, prod)),
        ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, sum, 4, 2, 6), 1, 0, 2, 3)),
        // a view of a view keeps both offsets: 8 + 16 bytes into sum
        ggml_sqr(ctx, ggml_view_1d(ctx, ggml_view_1d(ctx, sum, 24, 8), 6, 16)),
        ggml_scale(ctx, ggml_cont(ctx, ggml_view_2d(ctx, sum, 3, 4, sum->nb[1], 4)), ggml_new_f32(ctx, 3.0f)),
    };
    std::unique_ptr<ggml_cgraph> graph = new_graph();
    // Expanding adds only tensors the graph does not have yet, so shared inputs get one index. The
    // first result adds the sum, the product, the soft max and then the transpose, which makes the
    // transpose node 3 and the copy of it the node that refers to it.
    for (ggml_tensor* t : outs) ggml_build_forward_expand(graph.get(), t);
    ASSERT_EQ(compute_graph(graph.get(), 4), GGML_EXIT_SUCCESS);
    export_graph(graph.get(), dir.file("g.ggml"));

    // a node using node 3 as a source refers to it as 16384 + 3
    const std::vector<uint8_t> file = read_file(dir.file("g.ggml"));
    // The walk adds up record sizes as a reader would. A wrong size for one record would shift the
    // later ones, and the check against the file size after the loop would fail.
    size_t pos = HEADER;
    for (int i = 0; i < graph->n_leafs; ++i) pos += LEAF + ggml_nbytes(graph->leafs[i]);
    for (int i = 0; i < graph->n_nodes; ++i, pos += NODE) {
        if (graph->nodes[i]->src[0] == graph->nodes[3]) {
            EXPECT_EQ(get_u32(file, pos + LEAF), 16387u) << "node " << i;
        }
    }
    ASSERT_EQ(pos, file.size());

    Imported in(dir.file("g.ggml"));
    ASSERT_EQ(in.graph->n_nodes, graph->n_nodes) << in.errors;
    ASSERT_EQ(in.graph->n_leafs, graph->n_leafs);
    ASSERT_EQ(compute_graph(in.graph.get(), 3), GGML_EXIT_SUCCESS);
    // Intermediate nodes are compared too, so a failure names the first operation that went wrong
    // and not just a final result.
    for (int i = 0; i < graph->n_nodes; ++i) {
        const ggml_tensor* want = graph->nodes[i];
        const ggml_tensor* got = in.graph->nodes[i];
        SCOPED_TRACE(want->name);
        EXPECT_EQ(got->op, want->op);
        ASSERT_EQ(ggml_nelements(got), ggml_nelements(want));
        for (int64_t e = 0; e < ggml_nelements(want); ++e) {
            // The comparison is exact, since the same operations on the same bits must agree.
            // Stopping at the first difference avoids a message for each further element.
            ASSERT_EQ(ggml_get_f32_1d(got, (int)e), ggml_get_f32_1d(want, (int)e)) << "element " << e;
        }
    }
}

TEST(GraphIo, ViewOffsetMovesTheData) {
    Context ctx(1 << 20);
    TempDir dir;
    ggml_tensor* a = filled(ctx, {32}, 0.0f);
    // The offset is in bytes: 64 bytes are 16 floats, so the view covers elements 16 to 19 of 32.
    ggml_tensor* view = ggml_view_1d(ctx, a, 4, 64);
    std::unique_ptr<ggml_cgraph> graph = new_graph();
    ggml_build_forward_expand(graph.get(), view);
    export_graph(graph.get(), dir.file("v.ggml"));
    Imported in(dir.file("v.ggml"));
    ASSERT_EQ(in.graph->n_nodes, 1) << in.errors;
    // The distance is measured from the imported leaf, because the absolute addresses have nothing
    // to do with those of the exported graph. No computation is needed, as placing the view is the
    // importer's work.
    EXPECT_EQ((const char*)in.graph->nodes[0]->data, (const char*)in.graph->leafs[0]->data + 64);
}

TEST(GraphIo, ExportReportsWhatItCannotWrite) {
    Context ctx(1 << 20);
    TempDir dir;
    ggml_tensor* a = filled(ctx, {4}, 0.0f);
    std::unique_ptr<ggml_cgraph> graph = new_graph();
    ggml_build_forward_expand(graph.get(), ggml_sqr(ctx, a));
    testing::internal::CaptureStderr();
    export_graph(graph.get(), dir.file("missing/g.ggml"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ggml_graph_export: failed to open " + dir.file("missing/g.ggml") + "\n");

    // a source that is neither a leaf nor a node of the graph
    graph->nodes[0]->src[1] = filled(ctx, {4}, 1.0f);
    testing::internal::CaptureStderr();
    export_graph(graph.get(), dir.file("g.ggml"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ggml_graph_export: failed to find tensor, arg = 1, node = 0\n");
    graph->nodes[0]->src[1] = nullptr;
}

// ---------------------------------------------------------------------------
// Malformed files

// A graph with two leaves and four nodes (add, reshape, view, sqr) and the
// offsets of its records, to corrupt.
struct Sample {
    // The offsets are positions in this vector and hold only for an uncut file, so edits use them
    // before any change of size.
    std::vector<uint8_t> file;
    size_t leaf[2], node[4];
};

// The exported file stays in the caller's directory, and the malformed-file test imports it again
// at its end as the intact counterpart.
Sample sample_file(const TempDir& dir) {
    Context ctx(1 << 20);
    ggml_tensor* a = filled(ctx, {4, 2}, 1.0f);
    ggml_tensor* b = filled(ctx, {4}, 2.0f);
    ggml_tensor* sum = ggml_add(ctx, a, b);
    ggml_tensor* flat = ggml_reshape_1d(ctx, sum, 8);
    // Offset 16 plus 4 floats ends exactly at the end of the 32-byte source. Any larger offset,
    // stride or extent therefore leaves it, which several of the malformed cases rely on.
    ggml_tensor* view = ggml_view_1d(ctx, flat, 4, 16);
    std::unique_ptr<ggml_cgraph> graph = new_graph();
    ggml_build_forward_expand(graph.get(), ggml_sqr(ctx, view));
    // These are EXPECT and not ASSERT because an ASSERT returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(graph->n_leafs, 2);
    EXPECT_EQ(graph->n_nodes, 4);
    export_graph(graph.get(), dir.file("sample.ggml"));
    Sample s;
    s.file = read_file(dir.file("sample.ggml"));
    s.leaf[0] = HEADER;
    s.leaf[1] = s.leaf[0] + LEAF + 32;
    // The leaves have 32 and 16 bytes of data, so the records start at 24 and 260 for the leaves
    // and at 480, 708, 936 and 1164 for the nodes. The file ends at 1392.
    for (int i = 0; i < 4; ++i) s.node[i] = s.leaf[1] + LEAF + 16 + NODE * i;
    EXPECT_EQ(s.file.size(), s.node[3] + NODE);
    return s;
}

// Field offsets inside a record.
size_t TYPE = 0, OP = 4, NDIMS = 8, NAME = 76, PARAMS = 140, ARGS = 204;
// Extents and strides alternate in the record, 8 bytes each. The first pair is at 12 and 20 and
// the second at 28 and 36, and after four pairs the name begins at 76.
size_t NE(int j) { return 12 + 16 * (size_t)j; }
size_t NB(int j) { return 20 + 16 * (size_t)j; }

// There is no range check, so the field must lie wholly inside the vector.
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(&b[at], &v, sizeof(v)); }
void put_u64(std::vector<uint8_t>& b, size_t at, uint64_t v) { memcpy(&b[at], &v, sizeof(v)); }

TEST(GraphIo, MalformedFilesFailCleanly) {
    TempDir dir;
    const Sample s = sample_file(dir);
    using Edit = std::function<void(std::vector<uint8_t>&)>;
    auto size = [](size_t n) { return Edit([n](std::vector<uint8_t>& b) { b.resize(n); }); };
    // The values are captured by copy because the returned edit runs later, after the parameters
    // of this call are gone.
    auto u32 = [](size_t at, uint32_t v) { return Edit([=](std::vector<uint8_t>& b) { put_u32(b, at, v); }); };
    auto u64 = [](size_t at, uint64_t v) { return Edit([=](std::vector<uint8_t>& b) { put_u64(b, at, v); }); };
    const size_t L0 = s.leaf[0];
    const size_t* N = s.node;

    struct Case {
        const char* what; // what it catches
        // The edits are applied in order to one copy of the sample. Several are used where a
        // single change would be stopped by another check first.
        std::vector<Edit> edits;
        // This is a part of the expected message, and it names the check that has to fire. A case
        // that fails for some other reason does not pass.
        const char* message;
    };
    // The values sit just past a limit or overflow on purpose. Two extents of 2^40 multiply to
    // 2^80, beyond 64 bits. A view stride of 8 needs 3 x 8 + 4 = 28 bytes where 16 remain after
    // the offset. An extent of 2^28 floats asks for 1 GiB. The stride case for the block type also
    // sets the extent to 32, one full block, because otherwise the block size check would answer
    // first.
    const Case cases[] = {
        {"an empty file", {size(0)}, "less than the 24 of the header"},
        {"a file shorter than its header", {size(10)}, "less than the 24 of the header"},
        {"another magic, shown as eight hex digits", {u32(0, 0x0067676d)}, "invalid magic number, got 0067676d"},
        {"another version", {u32(4, 2)}, "invalid version number"},
        {"more leaves than a graph holds", {u32(8, 16385)}, "16385 leafs and 4 nodes (at most 16384 each)"},
        {"more nodes than a graph holds", {u32(12, 0xffffffffu)}, "at most 16384 each"},
        {"a count past the records in the file", {u32(12, 5)}, "file ends inside node 4"},
        {"a file cut inside a leaf record", {size(L0 + 100)}, "file ends inside leaf 0"},
        {"a file cut inside leaf data", {size(L0 + LEAF + 10)}, "file ends inside the data of leaf 0"},
        {"a file cut inside the last node", {size(N[3] + 200)}, "file ends inside node 3"},
        {"a retired type", {u32(L0 + TYPE, 4)}, "leaf 0: invalid type 4"},
        {"a type past the last", {u32(N[0] + TYPE, GGML_TYPE_COUNT)}, "node 0: invalid type 19"},
        {"the op count as an op", {u32(N[0] + OP, GGML_OP_COUNT)}, "node 0: invalid op 73"},
        {"a leaf with an op", {u32(L0 + OP, GGML_OP_ADD)}, "leaf 0: op ADD (a leaf has none)"},
        {"a function pointer read from a file", {u32(N[3] + OP, GGML_OP_MAP_CUSTOM1)}, "calls a function"},
        {"no dimensions", {u32(L0 + NDIMS, 0)}, "leaf 0: n_dims 0 (1 to 4)"},
        {"five dimensions", {u32(N[1] + NDIMS, 5)}, "node 1: n_dims 5 (1 to 4)"},
        {"a negative extent", {u64(L0 + NE(1), (uint64_t)-1)}, "leaf 0: ne[1] = -1 is negative"},
        {"extents whose product overflows", {u64(N[0] + NE(0), 1ull << 40), u64(N[0] + NE(1), 1ull << 40)},
         "node 0: its size overflows"},
        // 4 bytes times 2^62 elements wrapped to 0 bytes, and the tensor's
        // creation stopped the process at its own size check
        {"a first extent whose bytes overflow", {u64(L0 + NE(0), 1ull << 62)}, "leaf 0: its size overflows"},
        {"a row of a block type cut inside a block", {u32(L0 + TYPE, GGML_TYPE_Q4_0)}, "not a multiple of the q4_0 block size 32"},
        {"block strides narrower than a block, reaching past the data",
         {u32(L0 + TYPE, GGML_TYPE_Q4_0), u64(L0 + NE(0), 32), u32(L0 + NDIMS, 1), u64(L0 + NB(0), 1),
          u64(L0 + NB(1), 1), u64(L0 + NB(2), 1), u64(L0 + NB(3), 1)},
         "leaf 0: its strides reach past"},
        {"leaf strides past the end of the file", {u64(L0 + NB(1), 1ull << 40)}, "file ends inside the data of leaf 0"},
        {"a name without its terminator", {[&](std::vector<uint8_t>& b) { memset(&b[L0 + NAME], 'x', 64); }},
         "leaf 0: name is not terminated within 64 bytes"},
        {"a source past the leaves", {u32(N[0] + ARGS, 2)}, "node 0: source 0 is 2"},
        {"a node as its own source", {u32(N[0] + ARGS + 4, 16384)}, "node 0: source 1 is 16384"},
        {"a later node as a source", {u32(N[1] + ARGS, 16384 + 3)}, "node 1: source 0 is 16387"},
        {"a negative source other than -1", {u32(N[2] + ARGS, (uint32_t)-5)}, "node 2: source 0 is -5"},
        {"a view without a source", {u32(N[2] + ARGS, (uint32_t)-1)}, "node 2: op VIEW without source 0"},
        {"an operation short of the sources its kernel reads", {u32(N[3] + OP, GGML_OP_FLASH_ATTN)},
         "node 3: op FLASH_ATTN without source 1"},
        {"a view offset past its source", {u64(N[2] + PARAMS, 1000)}, "node 2: VIEW does not fit in its source"},
        {"a reshape to another element count", {u64(N[1] + NE(0), 9)}, "node 1: RESHAPE does not fit"},
        {"view strides past its source", {u64(N[2] + NB(0), 8)}, "node 2: its strides reach past the 16 bytes"},
        {"node strides that overflow", {u64(N[3] + NB(0), 1ull << 63)}, "node 3: its strides overflow"},
        {"a node of a gigabyte in a file of a kilobyte", {u64(N[3] + NE(0), 1ull << 28)},
         "the graph's nodes need"},
        // ne {4, 0, 2}: nothing to read, yet the third stride leaves the source
        {"a view with an empty extent and a stride outside its source",
         {u32(N[2] + NDIMS, 3), u64(N[2] + NE(1), 0), u64(N[2] + NE(2), 2), u64(N[2] + NB(2), 1ull << 40)},
         "node 2: its strides reach past the 16 bytes"},
        // ne {4, 0}: ggml_nbytes takes the stride of the empty extent off once
        {"a view whose byte count wraps on an empty extent",
         {u32(N[2] + NDIMS, 2), u64(N[2] + NE(1), 0), u64(N[2] + NB(1), 1000)},
         "node 2: its strides reach past the 16 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from a fresh copy keeps the edits of one case out of the next.
        std::vector<uint8_t> bytes = s.file;
        for (const Edit& e : c.edits) e(bytes);
        write_file(dir.file("bad.ggml"), bytes);
        Imported in(dir.file("bad.ggml"));
        // An import that fails has to leave an empty graph, not the records accepted before the
        // error. EXPECT is used so that one failing case does not hide those after it.
        EXPECT_EQ(in.graph->n_leafs, 0);
        EXPECT_EQ(in.graph->n_nodes, 0);
        // Searching backwards from position 0 can match only at the very start, so this requires
        // the message to begin with the function's name.
        EXPECT_EQ(in.errors.rfind("ggml_graph_import: ", 0), 0u) << in.errors;
        EXPECT_NE(in.errors.find(c.message), std::string::npos) << in.errors;
    }

    // the untouched sample imports, and a missing file is reported
    Imported good(dir.file("sample.ggml"));
    // The intact file has to be accepted, which shows that the failures above come from the edits
    // and not from the sample.
    EXPECT_EQ(good.graph->n_nodes, 4) << good.errors;
    Imported missing(dir.file("absent.ggml"));
    EXPECT_EQ(missing.graph->n_nodes, 0);
    EXPECT_EQ(missing.errors, "ggml_graph_import: failed to open " + dir.file("absent.ggml") + "\n");
}

} // namespace
