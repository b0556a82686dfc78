// Graph export and import: a binary file of a graph's leaves (with their
// data) and nodes (shapes, parameters, source indices), read back into two
// new contexts as a graph that computes again. The file is outside input:
// the importer checks every count, index and extent before it uses one.
#include "ggml-impl.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

// The magic number and the version are written first and checked in that order, so a file of
// another kind is reported as such and not as a wrong version. A change to the record layout needs
// a new version, because the importer finds fields purely by position.
const uint32_t GRAPH_FILE_MAGIC   = 0x67676d6c; // "lmgg"
const uint32_t GRAPH_FILE_VERSION = 1;

// Four 32-bit fields (magic, version, leaf count, node count) and the 64-bit eval size: 4 * 4 + 8
// = 24.
const size_t HEADER_BYTES = 24;

// The evaluation pool a file may ask for: node data is computed, not read,
// and a graph's intermediate results are seldom larger than the weights its
// file holds; small files get a floor.
const uint64_t POOL_FLOOR_BYTES   = 64ull << 20;
// With the floor, a file of 1 MiB may ask for 64 + 16 * 1 = 80 MiB of pool.
const uint64_t POOL_BYTES_PER_BYTE = 16;
// Three 32-bit fields take 12 bytes and four ne/nb pairs take 64, so the name starts at byte 76,
// and name and op_params together fill the other 128. The size must match what put_fields writes
// and the offsets read_fields uses.
const size_t FIELDS_BYTES = 3 * 4 + GGML_MAX_DIMS * 16 + GGML_MAX_NAME + GGML_MAX_OP_PARAMS;
const size_t NODE_BYTES   = FIELDS_BYTES + GGML_MAX_SRC * 4;
static_assert(FIELDS_BYTES == 204 && NODE_BYTES == 228, "record sizes of the graph file");

// ---------------------------------------------------------------------------
// Writing

void put_bytes(FILE* f, const void* p, size_t n) { fwrite(p, 1, n, f); }

// Taking the bytes out by shifting makes the file independent of the host's byte order: 0x01020304
// is stored as 04 03 02 01.
void put_u32(FILE* f, uint32_t v) {
    const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    put_bytes(f, b, sizeof(b));
}

void put_u64(FILE* f, uint64_t v) {
    // The low half goes first, which is the order get_u64 puts the halves together in.
    put_u32(f, (uint32_t)v);
    put_u32(f, (uint32_t)(v >> 32));
}

// type, op, n_dims, ne/nb interleaved, name and op_params as stored
void put_fields(FILE* f, const struct ggml_tensor* t) {
    put_u32(f, (uint32_t)t->type);
    put_u32(f, (uint32_t)t->op);
    put_u32(f, (uint32_t)t->n_dims);
    // All dimensions are written, also those past n_dims, so a record has a fixed size and the
    // importer can step from one to the next.
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        put_u64(f, (uint64_t)t->ne[j]);
        put_u64(f, (uint64_t)t->nb[j]);
    }
    // Name and parameters are copied as raw memory at full length. Unlike the integers above,
    // parameters keep the byte order of the host that wrote them.
    put_bytes(f, t->name, GGML_MAX_NAME);
    put_bytes(f, t->op_params, GGML_MAX_OP_PARAMS);
}

// With arg NULL the first column is left out, which gives the leaf table; the node table passes
// DST or SRC there.
void print_row(const char* arg, const struct ggml_tensor* t) {
    if (arg != NULL) printf("%-6s ", arg);
    printf("%-6s %-12s %8d %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %16zu %16zu %16zu %16zu %16p %32s\n",
           ggml_type_name(t->type), ggml_op_name(t->op), t->n_dims, t->ne[0], t->ne[1], t->ne[2], t->ne[3],
           t->nb[0], t->nb[1], t->nb[2], t->nb[3], t->data, t->name);
}

// k for leaf k, GGML_MAX_NODES + k for node k, -2 when t is neither.
int32_t arg_index(const struct ggml_cgraph* cgraph, const struct ggml_tensor* t) {
    // An empty source slot becomes -1, which the importer turns back into NULL.
    if (t == NULL) return -1;
    // Tensors are matched by address and leaves are searched first. The two ranges stay apart as
    // long as there are at most GGML_MAX_NODES leaves, a limit the importer checks.
    for (int k = 0; k < cgraph->n_leafs; ++k) {
        if (cgraph->leafs[k] == t) return k;
    }
    for (int k = 0; k < cgraph->n_nodes; ++k) {
        if (cgraph->nodes[k] == t) return GGML_MAX_NODES + k;
    }
    return -2;
}

// ---------------------------------------------------------------------------
// Reading

void import_error(const char* fmt, ...) {
    fprintf(stderr, "ggml_graph_import: ");
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
}

// Little-endian fields from the file image; the caller checked the length.
uint32_t get_u32(const uint8_t* p) {
    // The casts come before the shifts because a byte of 0x80 or more, promoted to int and shifted
    // by 24, would run into the sign bit.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t get_u64(const uint8_t* p) { return (uint64_t)get_u32(p) | (uint64_t)get_u32(p + 4) << 32; }

// The fixed fields of one record, as read (not yet trusted).
struct Record {
    uint32_t type, op, n_dims;
    int64_t ne[GGML_MAX_DIMS]; // as the tensor will hold them: 1 past n_dims
    // Extents exactly as the file has them. They determine how much data the exporter wrote for a
    // leaf and the shape of a rebuilt view, while ne is used for tensors that are newly created.
    int64_t ne_file[GGML_MAX_DIMS];
    size_t nb[GGML_MAX_DIMS];
    // name and op_params point into the file image and are not copies, so a Record is usable only
    // while the data context exists.
    const uint8_t* name;
    const uint8_t* op_params;
    // Filled for nodes only, with the encoding of arg_index: -1, a leaf index, or GGML_MAX_NODES
    // plus a node index.
    int32_t args[GGML_MAX_SRC];
};

bool mul_ok(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }
bool add_ok(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

// Rounds up to a multiple of 16: 1 gives 16, 16 stays 16, 17 gives 32.
uint64_t pad16(uint64_t n) { return (n + 15) / 16 * 16; }

// Bytes of a packed tensor of this type and shape; false on overflow.
bool natural_bytes(enum ggml_type type, const int64_t* ne, uint64_t* out) {
    uint64_t n;
    // Rows are counted in blocks, so ne[0] must be a multiple of the block size or the division
    // drops the rest. For F32 with extents 3, 2, 1, 1 the result is 4 * 3 * 2 = 24.
    if (!mul_ok(ggml_type_size(type), (uint64_t)(ne[0] / ggml_blck_size(type)), &n)) return false;
    for (int j = 1; j < GGML_MAX_DIMS; ++j) {
        if (!mul_ok(n, (uint64_t)ne[j], &n)) return false;
    }
    *out = n;
    return true;
}

// One past the last byte an element of the tensor reaches: 0 when it has no
// element, unless empty_as_one counts every empty extent as one element (a
// view's strides must stay inside its source whatever its extents); false
// on overflow.
bool extent_bytes(enum ggml_type type, const int64_t* ne, const size_t* nb, uint64_t* out,
                  bool empty_as_one = false) {
    int64_t blocks[GGML_MAX_DIMS] = {ne[0] / ggml_blck_size(type), ne[1], ne[2], ne[3]};
    // Starts with the size of one block and adds the distance to the last block in each dimension.
    // F32 with extents 3, 2 and strides 4, 16 reaches 4 + 2 * 4 + 1 * 16 = 28 bytes, where the
    // packed size is 24.
    uint64_t end = ggml_type_size(type);
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        if (blocks[j] == 0 && empty_as_one) blocks[j] = 1;
        // An empty extent ends the walk with 0. An overflow in an earlier dimension has already
        // returned false by then.
        if (blocks[j] == 0) {
            *out = 0;
            return true;
        }
        uint64_t step;
        if (!mul_ok((uint64_t)(blocks[j] - 1), nb[j], &step) || !add_ok(end, step, &end)) return false;
    }
    *out = end;
    return true;
}

// The byte count the exporter wrote for a leaf (ggml_nbytes of its tensor).
uint64_t leaf_data_bytes(enum ggml_type type, const int64_t* ne, const size_t* nb) {
    // A zeroed stand-alone tensor is enough for ggml_nbytes, which works from type, extents and
    // strides. Calling the function the exporter calls keeps both sides at the same length, which
    // the file does not store. The sum is not checked for overflow here; the caller compares it
    // with the rest of the file and computes the reach separately with checked arithmetic.
    struct ggml_tensor t;
    memset(&t, 0, sizeof(t));
    t.type = type;
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        t.ne[j] = ne[j];
        t.nb[j] = nb[j];
    }
    return ggml_nbytes(&t);
}

// Reads and checks the fixed fields at p; what names the record in messages.
bool read_fields(const uint8_t* p, const char* what, int index, Record* r) {
    // These offsets mirror put_fields: three 32-bit fields, then pairs of 8-byte extent and 8-byte
    // stride from byte 12 on.
    r->type   = get_u32(p + 0);
    r->op     = get_u32(p + 4);
    r->n_dims = get_u32(p + 8);
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        r->ne_file[j] = (int64_t)get_u64(p + 12 + 16 * j);
        r->nb[j]      = (size_t)get_u64(p + 12 + 16 * j + 8);
    }
    r->name      = p + 12 + 16 * GGML_MAX_DIMS;
    r->op_params = r->name + GGML_MAX_NAME;

    // This comes before the other checks because the type indexes the library's tables, and its
    // block size is a divisor below and in natural_bytes.
    if (r->type >= GGML_TYPE_COUNT || ggml_blck_size((enum ggml_type)r->type) == 0) {
        import_error("%s %d: invalid type %u\n", what, index, r->type);
        return false;
    }
    if (r->op >= GGML_OP_COUNT) {
        import_error("%s %d: invalid op %u (at most %d)\n", what, index, r->op, GGML_OP_COUNT - 1);
        return false;
    }
    if (r->n_dims < 1 || r->n_dims > GGML_MAX_DIMS) {
        import_error("%s %d: n_dims %u (1 to %d)\n", what, index, r->n_dims, GGML_MAX_DIMS);
        return false;
    }
    // The name is later printed with %s and copied whole into the tensor, so its terminator has to
    // lie within the field.
    if (memchr(r->name, '\0', GGML_MAX_NAME) == NULL) {
        import_error("%s %d: name is not terminated within %d bytes\n", what, index, GGML_MAX_NAME);
        return false;
    }
    const enum ggml_type type = (enum ggml_type)r->type;
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        // Extents are cast to unsigned in the size arithmetic, where a negative one would turn
        // into a huge count.
        if (r->ne_file[j] < 0) {
            import_error("%s %d: ne[%d] = %" PRId64 " is negative\n", what, index, j, r->ne_file[j]);
            return false;
        }
        // Past n_dims the tensor gets extent 1 whatever the file says: n_dims 1 with file extents
        // 8, 4, 1, 1 gives 8, 1, 1, 1.
        r->ne[j] = j < (int)r->n_dims ? r->ne_file[j] : 1;
    }
    if (r->ne_file[0] % ggml_blck_size(type) != 0) {
        import_error("%s %d: ne[0] = %" PRId64 " is not a multiple of the %s block size %d\n", what, index,
                     r->ne_file[0], ggml_type_name(type), ggml_blck_size(type));
        return false;
    }
    uint64_t n;
    // Both shapes are tested because both are used later. This is why later calls of natural_bytes
    // on r.ne can ignore the return value.
    if (!natural_bytes(type, r->ne_file, &n) || !natural_bytes(type, r->ne, &n)) {
        import_error("%s %d: its size overflows\n", what, index);
        return false;
    }
    return true;
}

// Operations whose parameters hold a function pointer: meaningless outside
// the process that built them.
bool holds_function(enum ggml_op op) {
    // op_params are copied byte for byte, so a stored pointer would arrive as an address of
    // another process. An operation added to the library with such a parameter has to be listed
    // here, since the default lets it through.
    switch (op) {
        case GGML_OP_MAP_UNARY: case GGML_OP_MAP_BINARY:
        case GGML_OP_MAP_CUSTOM1_F32: case GGML_OP_MAP_CUSTOM2_F32: case GGML_OP_MAP_CUSTOM3_F32:
        case GGML_OP_MAP_CUSTOM1: case GGML_OP_MAP_CUSTOM2: case GGML_OP_MAP_CUSTOM3:
            return true;
        default:
            return false;
    }
}

// Source slots the kernel of an operation reads: 0 to n - 1 must be filled.
int sources_needed(enum ggml_op op) {
    // Import refuses a node when one of these slots is -1. An operation that is not listed counts
    // as needing one source, so a new one that reads more needs its own case. The view operations
    // fall under the default too, which guarantees them a source 0.
    switch (op) {
        case GGML_OP_NONE:
            return 0;
        case GGML_OP_ADD: case GGML_OP_ADD1: case GGML_OP_ACC: case GGML_OP_SUB: case GGML_OP_MUL:
        case GGML_OP_DIV: case GGML_OP_CONCAT: case GGML_OP_SILU_BACK: case GGML_OP_RMS_NORM_BACK:
        case GGML_OP_MUL_MAT: case GGML_OP_OUT_PROD: case GGML_OP_SCALE: case GGML_OP_SET:
        case GGML_OP_GET_ROWS: case GGML_OP_GET_ROWS_BACK: case GGML_OP_SOFT_MAX_BACK: case GGML_OP_ROPE:
        case GGML_OP_ROPE_BACK: case GGML_OP_CONV_1D: case GGML_OP_CONV_1D_STAGE_0: case GGML_OP_CONV_1D_STAGE_1:
        case GGML_OP_CONV_TRANSPOSE_1D: case GGML_OP_CONV_2D: case GGML_OP_CONV_2D_STAGE_0:
        case GGML_OP_CONV_2D_STAGE_1: case GGML_OP_CONV_TRANSPOSE_2D: case GGML_OP_CROSS_ENTROPY_LOSS:
            return 2;
        case GGML_OP_FLASH_ATTN: case GGML_OP_ADD_REL_POS: case GGML_OP_CROSS_ENTROPY_LOSS_BACK:
            return 3;
        case GGML_OP_FLASH_ATTN_BACK:
            return 4;
        case GGML_OP_FLASH_FF:
            return 5;
        default:
            return 1;
    }
}

// These operations share the data of source 0. They add no data bytes to the pool, are rebuilt
// through the view constructors, and are bounded by the room left in their source's buffer.
bool is_view_op(enum ggml_op op) {
    return op == GGML_OP_RESHAPE || op == GGML_OP_VIEW || op == GGML_OP_PERMUTE || op == GGML_OP_TRANSPOSE;
}

// The check the view constructors assert: a packed tensor of a's type with
// the first n_dims extents of ne, at a's place, fits in the tensor that owns
// a's data.
bool view_fits(const struct ggml_tensor* a, int n_dims, const int64_t* ne) {
    // The offset of a view is counted from the owner's start, so the end has to be compared with
    // the owner's size. With an owner of 96 bytes and a at offset 32, a packed shape of 64 bytes
    // ends at 96 and fits; one of 68 ends at 100 and does not.
    const struct ggml_tensor* owner = a->view_src != NULL ? a->view_src : a;
    const uint64_t offs = a->view_src != NULL ? a->view_offs : 0;
    int64_t shape[GGML_MAX_DIMS];
    for (int j = 0; j < GGML_MAX_DIMS; ++j) shape[j] = j < n_dims ? ne[j] : 1;
    uint64_t n, end;
    // The constructors assert this condition, which would end the process. Testing it first lets
    // the importer report an error and return.
    if (shape[0] % ggml_blck_size(a->type) != 0 || !natural_bytes(a->type, shape, &n) || !add_ok(n, offs, &end)) {
        return false;
    }
    return end <= ggml_nbytes(owner);
}

// Everything after opening: the contexts are created into *ctx_data and
// *ctx_eval, the graph into g. False (after the message) on any fault.
bool import_graph(const char* fname, struct ggml_context** ctx_data, struct ggml_context** ctx_eval,
                  struct ggml_cgraph* g) {
    FILE* f = fopen(fname, "rb");
    if (f == NULL) {
        import_error("failed to open %s\n", fname);
        return false;
    }
    long end = -1;
    // end keeps its -1 when the seek fails, so the next test covers a failed seek and a failed
    // ftell alike.
    if (fseek(f, 0, SEEK_END) == 0) end = ftell(f);
    if (end < 0 || fseek(f, 0, SEEK_SET) != 0) {
        import_error("failed to read %s\n", fname);
        fclose(f);
        return false;
    }
    const size_t fsize = (size_t)end;

    {
        // The context holds one tensor, the whole file as bytes, hence the file size plus the
        // overhead of one tensor.
        struct ggml_init_params params = {fsize + ggml_tensor_overhead(), NULL, false};
        *ctx_data = ggml_init(params);
    }
    if (*ctx_data == NULL) {
        import_error("failed to create ggml context\n");
        fclose(f);
        return false;
    }
    struct ggml_tensor* image = ggml_new_tensor_1d(*ctx_data, GGML_TYPE_I8, (int64_t)fsize);
    if (image == NULL || fread(image->data, 1, fsize, f) != fsize) {
        import_error("failed to read %s\n", fname);
        fclose(f);
        return false;
    }
    fclose(f);
    // Leaf tensors will point into this image, so the data context must stay alive as long as the
    // imported graph is used.
    const uint8_t* const data = (const uint8_t*)image->data;

    if (fsize < HEADER_BYTES) {
        import_error("%s has %zu bytes, less than the %zu of the header\n", fname, fsize, HEADER_BYTES);
        return false;
    }
    const uint32_t magic = get_u32(data);
    if (magic != GRAPH_FILE_MAGIC) {
        import_error("invalid magic number, got %08x\n", magic);
        return false;
    }
    if (get_u32(data + 4) != GRAPH_FILE_VERSION) {
        import_error("invalid version number\n");
        return false;
    }
    const uint32_t n_leafs = get_u32(data + 8);
    const uint32_t n_nodes = get_u32(data + 12);
    // The graph's arrays have fixed capacity. The limit also keeps leaf indices below
    // GGML_MAX_NODES, where node indices begin, and bounds the vectors allocated next.
    if (n_leafs > GGML_MAX_NODES || n_nodes > GGML_MAX_NODES) {
        import_error("%u leafs and %u nodes (at most %d each)\n", n_leafs, n_nodes, GGML_MAX_NODES);
        return false;
    }
    // the eval size of the header is not needed: the pool is sized from the
    // records themselves

    // First pass: every record lies inside the file and is well formed; the
    // pool of the evaluation context is sized from them.
    std::vector<Record> leafs(n_leafs), nodes(n_nodes);
    std::vector<size_t> leaf_offs(n_leafs);
    std::vector<uint64_t> leaf_bytes(n_leafs);
    uint64_t pool = 0;
    // pos never exceeds fsize: it starts at a header known to be there and advances only by
    // lengths compared with what is left. That is why fsize - pos cannot wrap.
    size_t pos = HEADER_BYTES;
    for (uint32_t i = 0; i < n_leafs; ++i) {
        Record& r = leafs[i];
        if (fsize - pos < FIELDS_BYTES) {
            import_error("file ends inside leaf %u (offset %zu of %zu bytes)\n", i, pos, fsize);
            return false;
        }
        if (!read_fields(data + pos, "leaf", (int)i, &r)) return false;
        if (r.op != GGML_OP_NONE) {
            import_error("leaf %u: op %s (a leaf has none)\n", i, ggml_op_name((enum ggml_op)r.op));
            return false;
        }
        pos += FIELDS_BYTES;
        const enum ggml_type type = (enum ggml_type)r.type;
        // the exporter wrote ggml_nbytes of the tensor as it was
        const uint64_t bytes = leaf_data_bytes(type, r.ne_file, r.nb);
        uint64_t reach;
        // Compared with the remainder and not as pos + bytes > fsize, because bytes comes from the
        // file's extents and strides and the sum could wrap.
        if (bytes > fsize - pos) {
            import_error("file ends inside the data of leaf %u (%" PRIu64 " bytes at offset %zu of %zu)\n", i,
                         bytes, pos, fsize);
            return false;
        }
        // bytes follows the extents in the file, reach those the tensor will have. For F32 with
        // n_dims 1, file extents 8, 4 and strides 4, 32, the data has 128 bytes and the tensor
        // reaches 4 + 7 * 4 = 32 of them.
        if (!extent_bytes(type, r.ne, r.nb, &reach) || reach > bytes) {
            import_error("leaf %u: its strides reach past its %" PRIu64 " bytes of data\n", i, bytes);
            return false;
        }
        leaf_offs[i] = pos;
        leaf_bytes[i] = bytes;
        pos += (size_t)bytes;
        // A leaf costs the pool its tensor overhead and no data, since its data stays in the file
        // image.
        pool += ggml_tensor_overhead(); // at most 16384 of them
    }
    for (uint32_t i = 0; i < n_nodes; ++i) {
        Record& r = nodes[i];
        if (fsize - pos < NODE_BYTES) {
            import_error("file ends inside node %u (offset %zu of %zu bytes)\n", i, pos, fsize);
            return false;
        }
        if (!read_fields(data + pos, "node", (int)i, &r)) return false;
        const enum ggml_op op = (enum ggml_op)r.op;
        if (holds_function(op)) {
            import_error("node %u: op %s calls a function of the process that built it\n", i, ggml_op_name(op));
            return false;
        }
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            const int32_t a = (int32_t)get_u32(data + pos + FIELDS_BYTES + 4 * j);
            const bool leaf = a >= 0 && a < (int32_t)n_leafs;
            // Only nodes before this one qualify, so the graph cannot contain a cycle and the
            // second pass finds each source already built. For node 2 the valid node indices are
            // GGML_MAX_NODES + 0 and + 1.
            const bool earlier = a >= GGML_MAX_NODES && a - GGML_MAX_NODES < (int32_t)i;
            if (a != -1 && !leaf && !earlier) {
                import_error("node %u: source %d is %d (a leaf below %u, %d + an earlier node, or -1)\n", i, j, a,
                             n_leafs, GGML_MAX_NODES);
                return false;
            }
            r.args[j] = a;
        }
        for (int j = 0; j < sources_needed(op); ++j) {
            if (r.args[j] == -1) {
                import_error("node %u: op %s without source %d\n", i, ggml_op_name(op), j);
                return false;
            }
        }
        pos += NODE_BYTES;

        uint64_t need = ggml_tensor_overhead();
        if (!is_view_op(op)) {
            const enum ggml_type type = (enum ggml_type)r.type;
            uint64_t natural, reach;
            // The result needs no test, as read_fields has already rejected a record whose packed
            // size overflows.
            natural_bytes(type, r.ne, &natural);
            if (!extent_bytes(type, r.ne, r.nb, &reach)) {
                import_error("node %u: its strides overflow\n", i);
                return false;
            }
            // strides that reach further than the packed size get a buffer
            // of their own that covers them
            need += pad16(natural);
            if (reach > natural) need += ggml_tensor_overhead() + pad16(reach);
        }
        if (!add_ok(pool, need, &pool)) {
            import_error("node %u: the graph's size overflows\n", i);
            return false;
        }
    }
    // The pool is compared with the allowance before ggml_init, so a small file with huge extents
    // is refused without the memory being requested.
    const uint64_t allowed = POOL_FLOOR_BYTES + POOL_BYTES_PER_BYTE * (uint64_t)fsize;
    if (pool > allowed) {
        import_error("the graph's nodes need %" PRIu64 " bytes, more than the %" PRIu64
                     " a file of %zu bytes may ask for\n",
                     pool, allowed, fsize);
        return false;
    }

    {
        // The context starts with no_alloc set, so the leaf tensors below reserve no data.
        struct ggml_init_params params = {(size_t)pool, NULL, true};
        *ctx_eval = ggml_init(params);
    }
    if (*ctx_eval == NULL) {
        import_error("failed to create ggml context\n");
        return false;
    }

    // bytes from each tensor's data to the end of the buffer it lies in
    std::vector<uint64_t> room_leaf(n_leafs), room_node(n_nodes);

    for (uint32_t i = 0; i < n_leafs; ++i) {
        const Record& r = leafs[i];
        struct ggml_tensor* t = ggml_new_tensor(*ctx_eval, (enum ggml_type)r.type, (int)r.n_dims, r.ne);
        if (t == NULL) {
            import_error("leaf %u: no room for its record\n", i);
            return false;
        }
        t->op = GGML_OP_NONE;
        memcpy(t->name, r.name, GGML_MAX_NAME);
        memcpy(t->op_params, r.op_params, GGML_MAX_OP_PARAMS);
        // ggml_new_tensor fills in packed strides. The recorded ones replace them, and the first
        // pass has checked that they stay inside the leaf's data.
        for (int j = 0; j < GGML_MAX_DIMS; ++j) t->nb[j] = r.nb[j];
        t->data = (void*)(data + leaf_offs[i]);
        room_leaf[i] = leaf_bytes[i];
        g->leafs[i] = t;
        fprintf(stderr, "%s: loaded leaf %u: '%16s', %3d dims, %9zu bytes\n", "ggml_graph_import", i, t->name,
                t->n_dims, ggml_nbytes(t));
    }

    // From here on new tensors get data from the pool, as nodes need memory for their results.
    ggml_set_no_alloc(*ctx_eval, false);

    for (uint32_t i = 0; i < n_nodes; ++i) {
        const Record& r = nodes[i];
        const enum ggml_op op = (enum ggml_op)r.op;
        const enum ggml_type type = (enum ggml_type)r.type;
        struct ggml_tensor* args[GGML_MAX_SRC];
        uint64_t arg0_room = 0;
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            const int32_t a = r.args[j];
            args[j] = a == -1 ? NULL : a < GGML_MAX_NODES ? g->leafs[a] : g->nodes[a - GGML_MAX_NODES];
        }
        // A view may use what is left of its source's buffer, not just the source's own bytes, so
        // the room is looked up by source 0.
        if (r.args[0] != -1) {
            arg0_room = r.args[0] < GGML_MAX_NODES ? room_leaf[r.args[0]] : room_node[r.args[0] - GGML_MAX_NODES];
        }

        struct ggml_tensor* t = NULL;
        uint64_t room = 0;
        if (is_view_op(op)) {
            struct ggml_tensor* a = args[0];
            uint64_t offset = 0;
            bool fits;
            switch (op) {
                case GGML_OP_RESHAPE: {
                    uint64_t n = 1;
                    bool counted = true;
                    // The product of the file's extents is formed with overflow checks before it
                    // is compared. A contiguous source of 12 elements accepts 3, 4, 1, 1 and
                    // refuses 5, 2, 1, 1.
                    for (int j = 0; j < GGML_MAX_DIMS; ++j) counted = counted && mul_ok(n, (uint64_t)r.ne_file[j], &n);
                    fits = counted && n <= INT64_MAX && ggml_is_contiguous(a) && (uint64_t)ggml_nelements(a) == n &&
                           view_fits(a, GGML_MAX_DIMS, r.ne_file);
                    if (fits) t = ggml_reshape_4d(*ctx_eval, a, r.ne_file[0], r.ne_file[1], r.ne_file[2], r.ne_file[3]);
                    break;
                }
                case GGML_OP_VIEW:
                case GGML_OP_PERMUTE:
                    // A view keeps its byte offset at the start of op_params. For a permutation
                    // the offset stays 0.
                    if (op == GGML_OP_VIEW) memcpy(&offset, r.op_params, sizeof(offset));
                    fits = offset <= arg0_room && view_fits(a, GGML_MAX_DIMS, r.ne_file);
                    if (fits) {
                        // The view is created at offset 0 with placeholder strides, the case
                        // view_fits has covered, and then moved. The recorded strides come in
                        // below, and the bytes really covered are checked after that. A
                        // permutation takes the same path because its extents and strides in the
                        // record already describe the result.
                        t = ggml_view_4d(*ctx_eval, a, r.ne_file[0], r.ne_file[1], r.ne_file[2], r.ne_file[3], 0, 0,
                                         0, 0);
                        // the view keeps its place also for views taken of it
                        t->data = (char*)t->data + offset;
                        t->view_offs += (size_t)offset;
                    }
                    break;
                default: // GGML_OP_TRANSPOSE
                    // The extents of a transposition come from the source, not from the record, so
                    // it is the source's shape that has to fit.
                    fits = view_fits(a, a->n_dims, a->ne);
                    if (fits) t = ggml_transpose(*ctx_eval, a);
                    break;
            }
            if (!fits) {
                import_error("node %u: %s does not fit in its source\n", i, ggml_op_name(op));
                return false;
            }
            // the record's op, also for a permutation built as a view
            t->op = op;
            t->n_dims = (int)r.n_dims;
            // Cannot wrap: offset was compared with arg0_room for a view and is 0 otherwise. A
            // view at offset 32 of a 96-byte buffer has room 64, and a view at offset 48 of that
            // one has 16.
            room = arg0_room - offset;
        } else {
            uint64_t natural, reach;
            natural_bytes(type, r.ne, &natural);
            extent_bytes(type, r.ne, r.nb, &reach);
            // Strides that stay within the packed size, as in a packed tensor, can use the data
            // ggml_new_tensor reserves. F32 with extents 3, 2 and strides 4, 16 reaches 28 bytes
            // against 24 packed and takes the other branch.
            if (reach <= natural) {
                t = ggml_new_tensor(*ctx_eval, type, (int)r.n_dims, r.ne);
                room = natural;
            } else {
                // no_alloc is on just for the tensor itself, which borrows its data from the
                // buffer, and off again before the buffer is created, which must have data. Both
                // lie in the evaluation context and are released together.
                ggml_set_no_alloc(*ctx_eval, true);
                t = ggml_new_tensor(*ctx_eval, type, (int)r.n_dims, r.ne);
                ggml_set_no_alloc(*ctx_eval, false);
                struct ggml_tensor* buffer = ggml_new_tensor_1d(*ctx_eval, GGML_TYPE_I8, (int64_t)reach);
                if (t != NULL && buffer != NULL) t->data = buffer->data;
                if (buffer == NULL) t = NULL;
                room = reach;
            }
            if (t == NULL) {
                import_error("node %u: no room for its record\n", i);
                return false;
            }
            t->op = op;
        }

        // Done after construction because the constructors set names, parameters, strides and
        // sources of their own, which the record has to replace.
        memcpy(t->name, r.name, GGML_MAX_NAME);
        memcpy(t->op_params, r.op_params, GGML_MAX_OP_PARAMS);
        for (int j = 0; j < GGML_MAX_DIMS; ++j) t->nb[j] = r.nb[j];
        for (int j = 0; j < GGML_MAX_SRC; ++j) t->src[j] = args[j];

        // also what ggml_nbytes makes of an empty extent's stride
        uint64_t reach;
        // The final check on the tensor as it will be computed, with the recorded strides in
        // place. With room 64, F32 extents 4, 4 and strides 4, 20 reach 4 + 12 + 60 = 76 bytes and
        // are refused.
        if (!extent_bytes(t->type, t->ne, t->nb, &reach, is_view_op(op)) || reach > room ||
            ggml_nbytes(t) > room) {
            import_error("node %u: its strides reach past the %" PRIu64 " bytes it may use\n", i, room);
            return false;
        }
        // Stored for later nodes that are views of this one.
        room_node[i] = room;
        g->nodes[i] = t;
        fprintf(stderr, "%s: loaded node %u: '%16s', %3d dims, %9zu bytes\n", "ggml_graph_import", i, t->name,
                t->n_dims, ggml_nbytes(t));
    }

    // The counts are set last, so until the whole file has been accepted the graph still counts as
    // empty.
    g->n_leafs = (int)n_leafs;
    g->n_nodes = (int)n_nodes;
    return true;
}

} // namespace

// Prints the listing first and opens the file afterwards, so the tables appear even if the file
// cannot be created. Nodes are written in graph order, and the importer accepts them only if
// sources come before their users.
void ggml_graph_export(const struct ggml_cgraph* cgraph, const char* fname) {
    uint64_t size_eval = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        size_eval += ggml_nbytes_pad(cgraph->nodes[i]);
    }

    printf("\n");
    printf("%-16s %8x\n", "magic", GRAPH_FILE_MAGIC);
    printf("%-16s %8d\n", "version", GRAPH_FILE_VERSION);
    printf("%-16s %8d\n", "leafs", cgraph->n_leafs);
    printf("%-16s %8d\n", "nodes", cgraph->n_nodes);
    printf("%-16s %" PRIu64 "\n", "eval", size_eval);
    printf("\n");

    printf("%-6s %-12s %8s %8s %8s %8s %8s %16s %16s %16s %16s %16s %16s\n", "TYPE", "OP", "NDIMS", "NE0", "NE1",
           "NE2", "NE3", "NB0", "NB1", "NB2", "NB3", "DATA", "NAME");
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        print_row(NULL, cgraph->leafs[i]);
        // The importer refuses a leaf with an operation, so such a graph is stopped here before a
        // file is created.
        GGML_ASSERT(cgraph->leafs[i]->op == GGML_OP_NONE);
        GGML_ASSERT(cgraph->leafs[i]->src[0] == NULL);
        GGML_ASSERT(cgraph->leafs[i]->src[1] == NULL);
    }

    printf("\n");
    printf("%-6s %-6s %-12s %8s %8s %8s %8s %8s %16s %16s %16s %16s %16s %16s\n", "ARG", "TYPE", "OP", "NDIMS",
           "NE0", "NE1", "NE2", "NE3", "NB0", "NB1", "NB2", "NB3", "DATA", "NAME");
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        print_row("DST", cgraph->nodes[i]);
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            if (cgraph->nodes[i]->src[j] != NULL) print_row("SRC", cgraph->nodes[i]->src[j]);
        }
        printf("\n");
    }
    printf("\n");

    FILE* f = fopen(fname, "wb");
    if (f == NULL) {
        fprintf(stderr, "%s: failed to open %s\n", __func__, fname);
        return;
    }

    put_u32(f, GRAPH_FILE_MAGIC);
    put_u32(f, GRAPH_FILE_VERSION);
    put_u32(f, (uint32_t)cgraph->n_leafs);
    put_u32(f, (uint32_t)cgraph->n_nodes);
    put_u64(f, size_eval);

    for (int i = 0; i < cgraph->n_leafs; ++i) {
        const struct ggml_tensor* t = cgraph->leafs[i];
        put_fields(f, t);
        // No length is stored with the data; the importer recomputes it from the extents and
        // strides just written.
        put_bytes(f, t->data, ggml_nbytes(t));
    }

    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const struct ggml_tensor* t = cgraph->nodes[i];
        put_fields(f, t);
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            const int32_t a = arg_index(cgraph, t->src[j]);
            // A source outside the graph has no index to write. The file then ends inside this
            // record while the header still announces the full node count, so an import of it
            // fails.
            if (a == -2) {
                fprintf(stderr, "%s: failed to find tensor, arg = %d, node = %d\n", __func__, j, i);
                fclose(f);
                return;
            }
            put_u32(f, (uint32_t)a);
        }
    }

    fclose(f);
}

// Returns an empty graph (no leaves, no nodes) on failure. The contexts belong to the caller, also
// after a failure, when one or both may already have been created; they are NULL if not. On
// success both must outlive the graph: its tensors lie in ctx_eval and its leaf data in ctx_data.
struct ggml_cgraph ggml_graph_import(const char* fname, struct ggml_context** ctx_data,
                                     struct ggml_context** ctx_eval) {
    struct ggml_cgraph result;
    memset(&result, 0, sizeof(result));
    *ctx_data = NULL;
    *ctx_eval = NULL;
    if (!import_graph(fname, ctx_data, ctx_eval, &result)) {
        // Clears the tensor pointers that were filled in before the failure.
        memset(&result, 0, sizeof(result));
    }
    return result;
}
