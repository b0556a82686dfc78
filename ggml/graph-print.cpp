// Diagnostic views of a graph: the text listing with per-node counters and
// per-operation totals, and the Graphviz drawing in which a gradient node
// is drawn inside the node it is the gradient of.
#include "ggml-impl.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Walks the nodes once, printing a row for each and adding its time to the total of its operation,
// then lists the leaves and the totals.
void ggml_graph_print(const struct ggml_cgraph* cgraph) {
    int64_t perf_total_per_op_us[GGML_OP_COUNT] = {0};

    printf("=== GRAPH ===\n");
    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const struct ggml_tensor* node = cgraph->nodes[i];
        // A node counts for at least 1 us, so an operation that occurs in the graph has a nonzero
        // total even if its nodes were too quick to measure. Three such nodes add up to 3 us and
        // print as 0.003 ms.
        perf_total_per_op_us[node->op] += node->perf_time_us > 1 ? node->perf_time_us : 1;

        // a node that never ran divides by 0 runs
        const double cpu_ms  = (double)node->perf_cycles / (double)ggml_cycles_per_ms();
        const double wall_ms = (double)node->perf_time_us * 0.001;
        // Kept as double so that zero runs print as nan or inf, where an integer division would
        // trap.
        const double runs    = (double)node->perf_runs;
        // The mark after the operation is x for a parameter, also when it has a gradient, and g
        // for another node with a gradient.
        printf(" - %3d: [ %5ld, %5ld, %5ld] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / "
               "%7.3f ms\n",
               i, (long)node->ne[0], (long)node->ne[1], (long)node->ne[2], ggml_op_name(node->op),
               node->is_param ? "x" : node->grad ? "g" : " ", node->perf_runs, cpu_ms,
               cpu_ms / runs, wall_ms, wall_ms / runs);
    }

    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        const struct ggml_tensor* leaf = cgraph->leafs[i];
        printf(" - %3d: [ %5ld, %5ld] %8s %16s\n", i, (long)leaf->ne[0], (long)leaf->ne[1],
               ggml_op_name(leaf->op), ggml_get_name(leaf));
    }

    for (int i = 0; i < GGML_OP_COUNT; ++i) {
        // Zero means the operation does not occur in this graph, given the minimum of 1 us above.
        if (perf_total_per_op_us[i] == 0) {
            continue;
        }
        printf("perf_total_per_op_us[%16s] = %7.3f ms\n", ggml_op_name((enum ggml_op)i),
               (double)perf_total_per_op_us[i] * 0.001);
    }
    printf("========================================\n");
}

namespace {

// Which node of gb has a given tensor as its gradient (the first in node
// order), found through an open-addressing map instead of a scan per query.
class parent_map {
public:
    // calloc matters here: a NULL key marks a free slot for ggml_hash_find. If either table could
    // not be allocated the map stays unfilled, and the caller has to test ok() before the first
    // lookup.
    explicit parent_map(const struct ggml_cgraph* gb)
        : grads_((struct ggml_tensor**)calloc(GGML_GRAPH_HASHTABLE_SIZE, sizeof(*grads_))),
          parents_((struct ggml_tensor**)calloc(GGML_GRAPH_HASHTABLE_SIZE, sizeof(*parents_))) {
        if (!ok()) return;
        for (int i = 0; i < gb->n_nodes; ++i) {
            struct ggml_tensor* grad = gb->nodes[i]->grad;
            if (grad == NULL) continue;
            const size_t k = ggml_hash_find(grads_, grad);
            // The slot is either free or already holds this gradient. Filling it only when free
            // keeps the first node if several share a gradient, and the range test covers a full
            // table.
            if (k < GGML_GRAPH_HASHTABLE_SIZE && grads_[k] == NULL) {
                grads_[k]   = grad;
                parents_[k] = gb->nodes[i];
            }
        }
    }
    ~parent_map() {
        free(grads_);
        free(parents_);
    }
    // A copy would free the same two tables a second time.
    parent_map(const parent_map&) = delete;
    parent_map& operator=(const parent_map&) = delete;

    bool ok() const { return grads_ != NULL && parents_ != NULL; }

    // The node whose gradient t is, or NULL.
    struct ggml_tensor* parent_of(const struct ggml_tensor* t) const {
        // The lookup also returns a slot when t is absent, namely the free one where it would go,
        // so the key has to be compared before parents_ is used.
        const size_t k = ggml_hash_find(grads_, t);
        return k < GGML_GRAPH_HASHTABLE_SIZE && grads_[k] == t ? parents_[k] : NULL;
    }

private:
    // Parallel tables: parents_[k] is the node whose gradient is grads_[k]. The map owns the
    // tables, not the tensors they point to.
    struct ggml_tensor** grads_;
    struct ggml_tensor** parents_;
};

bool graph_has_node(const struct ggml_cgraph* graph, const struct ggml_tensor* node) {
    // Without a forward graph to compare with, a node counts as present, so write_dot colours
    // nodes with a gradient green.
    if (graph == NULL) return true;
    for (int i = 0; i < graph->n_nodes; ++i) {
        if (graph->nodes[i] == node) return true;
    }
    return false;
}

void write_name_and_type(FILE* fp, const struct ggml_tensor* t) {
    // The bar ends a field of the record label; an unnamed tensor shows just its type.
    if (strlen(t->name) > 0) {
        fprintf(fp, "%s (%s)|", t->name, ggml_type_name(t->type));
    } else {
        fprintf(fp, "(%s)|", ggml_type_name(t->type));
    }
}

// Up to four values of a small constant; "#" where the type has no value
// access or the leaf has no data yet (an allocator places it later).
void write_leaf_values(FILE* fp, const struct ggml_tensor* leaf) {
    const int64_t n = ggml_nelements(leaf);
    fprintf(fp, " | (");
    for (int64_t j = 0; j < n; ++j) {
        if (j > 0) fprintf(fp, ", ");
        // A leaf without data is switched to GGML_TYPE_COUNT, which has no case, so it lands in
        // the default and its values are not read.
        switch (leaf->data != NULL ? leaf->type : GGML_TYPE_COUNT) {
            case GGML_TYPE_I8:
            case GGML_TYPE_I16:
            case GGML_TYPE_I32:
                fprintf(fp, "%d", ggml_get_i32_1d(leaf, (int)j));
                break;
            case GGML_TYPE_F32:
            case GGML_TYPE_F16:
                fprintf(fp, "%.1e", (double)ggml_get_f32_1d(leaf, (int)j));
                break;
            default:
                fprintf(fp, "#");
                break;
        }
    }
    fprintf(fp, ")");
}

// Writes the boxes of nodes and leaves first, then the edges. The tensor's address is the
// identifier in both, which is how an edge finds its box.
void write_dot(FILE* fp, const struct ggml_cgraph* gb, const struct ggml_cgraph* gf,
               const parent_map& parents) {
    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");

    for (int i = 0; i < gb->n_nodes; ++i) {
        const struct ggml_tensor* node = gb->nodes[i];
        if (parents.parent_of(node) != NULL) {
            continue; // drawn inside the node it is the gradient of
        }
        const char* color;
        // The order decides: a parameter is yellow even if it has a gradient. Green marks a node
        // with a gradient that is also in gf, light blue one that is not.
        if (node->is_param) {
            color = "yellow";
        } else if (node->grad) {
            color = graph_has_node(gf, node) ? "green" : "lightblue";
        } else {
            color = "white";
        }
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"",
                (const void*)node, color);
        write_name_and_type(fp, node);
        if (node->n_dims == 2) {
            fprintf(fp, "%d [%ld, %ld] | <x>%s", i, (long)node->ne[0], (long)node->ne[1],
                    ggml_op_symbol(node->op));
        } else {
            fprintf(fp, "%d [%ld, %ld, %ld] | <x>%s", i, (long)node->ne[0], (long)node->ne[1],
                    (long)node->ne[2], ggml_op_symbol(node->op));
        }
        // Port g exists just for nodes with a gradient. Edges are sent to it only through
        // parent_of, which returns nodes that have one.
        if (node->grad) {
            fprintf(fp, " | <g>%s\"; ]\n", ggml_op_symbol(node->grad->op));
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; ++i) {
        const struct ggml_tensor* leaf = gb->leafs[i];
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>",
                (const void*)leaf, "pink");
        write_name_and_type(fp, leaf);
        fprintf(fp, "CONST %d [%ld, %ld]", i, (long)leaf->ne[0], (long)leaf->ne[1]);
        if (ggml_nelements(leaf) < 5) {
            write_leaf_values(fp, leaf);
        }
        fprintf(fp, "\"; ]\n");
    }

    for (int i = 0; i < gb->n_nodes; ++i) {
        const struct ggml_tensor* node = gb->nodes[i];
        // A gradient node has no box of its own, so its edges are moved to its owner. If b is the
        // gradient of a and reads c, which is no gradient, the edge runs from c:x to a:g, dashed
        // and with an empty arrowhead.
        const struct ggml_tensor* parent = parents.parent_of(node);
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            const struct ggml_tensor* src = node->src[j];
            if (src == NULL) continue;
            const struct ggml_tensor* src_parent = parents.parent_of(src);
            char label[16];
            snprintf(label, sizeof(label), "src %d", j);
            // edges into and out of a gradient end at its owner's port g
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
                    src_parent ? (const void*)src_parent : (const void*)src, src_parent ? "g" : "x",
                    parent ? (const void*)parent : (const void*)node, parent ? "g" : "x",
                    parent ? "empty" : "vee", parent ? "dashed" : "solid", label);
        }
    }

    for (int i = 0; i < gb->n_leafs; ++i) {
        const struct ggml_tensor* leaf = gb->leafs[i];
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            const struct ggml_tensor* src = leaf->src[j];
            if (src == NULL) continue;
            char label[16];
            snprintf(label, sizeof(label), "src %d", j);
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"%s\"; ]\n", (const void*)src, "x",
                    (const void*)leaf, "x", label);
        }
    }

    fprintf(fp, "}\n");
}

} // namespace

// Opens the file, lets the callback fill it and reports the outcome. user is handed through
// untouched, so the callback defines what it points to.
void ggml_write_dot_file(const char* caller, const char* filename,
                         bool (*write)(FILE* fp, const void* user), const void* user) {
    // a drawing is a diagnostic: one that cannot be written is skipped
    FILE* fp = fopen(filename, "w");
    if (fp == NULL) {
        fprintf(stderr, "%s: cannot open %s for writing: %s\n", caller, filename,
                strerror(errno));
        return;
    }
    // The callback prints its own message when it returns false, so nothing is added here.
    if (!write(fp, user)) {
        fclose(fp);
        return;
    }
    // Output is buffered, so a full disk may show up only when the last bytes are flushed on
    // closing.
    if (fclose(fp) != 0) {
        fprintf(stderr, "%s: failed to write %s: %s\n", caller, filename, strerror(errno));
        return;
    }
    printf("%s: dot -Tpng %s -o %s.png && open %s.png\n", caller, filename, filename, filename);
}

namespace {

// Carries the arguments of ggml_graph_dump_dot through the callback's untyped pointer. It holds
// borrowed pointers and lives on that function's stack, which is enough because the callback runs
// before the call returns.
struct dot_request {
    const struct ggml_cgraph* gb;
    const struct ggml_cgraph* gf;
    const char*               filename;
};

bool write_graph(FILE* fp, const void* user) {
    const dot_request* request = static_cast<const dot_request*>(user);
    // Built once per drawing and shared by the node and edge loops, which query it repeatedly.
    const parent_map parents(request->gb);
    if (!parents.ok()) {
        // The public function's name is spelled out because __func__ would give write_graph here.
        fprintf(stderr, "%s: out of memory for the node map of %s\n", "ggml_graph_dump_dot",
                request->filename);
        return false;
    }
    write_dot(fp, request->gb, request->gf, parents);
    return true;
}

} // namespace

// gf may be NULL, which graph_has_node allows for; gb is read without a test and must be a graph.
void ggml_graph_dump_dot(const struct ggml_cgraph* gb, const struct ggml_cgraph* gf,
                         const char* filename) {
    const dot_request request = {gb, gf, filename};
    ggml_write_dot_file(__func__, filename, write_graph, &request);
}
