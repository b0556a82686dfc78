// Diagnostic views of a tensor library v2 graph: the text listing with
// per-node counters and per-operation totals, and the Graphviz drawing in
// which a gradient is drawn inside the node it belongs to.
#include "ggml_v2-impl.h"
#include "ggml/ggml-impl.h"

#include <stdio.h>

// The text listing reads only the counters already stored in the nodes, so it runs nothing and
// shows whatever was last recorded. The drawing starts in ggml_v2_graph_dump_dot, which packs two
// graphs into a request and passes it with write_dot to ggml_write_dot_file. write_dot emits boxes
// for nodes and leaves first, then the edges. Tensor addresses serve as box names, so boxes and
// edges match without a lookup table, and owner_of decides for both whether a tensor is shown as
// part of another one.
void ggml_v2_graph_print(const struct ggml_v2_cgraph* cgraph) {
    int64_t perf_total_per_op_us[GGML_V2_OP_COUNT] = {0};

    printf("=== GRAPH ===\n");
    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const struct ggml_v2_tensor* node = cgraph->nodes[i];
        // Each node adds at least 1 us, so an operation that occurs in the graph can't total 0.
        // Three nodes with 0 us recorded give 3 us, printed as 0.003 ms.
        perf_total_per_op_us[node->op] += node->perf_time_us > 1 ? node->perf_time_us : 1;

        // a node that never ran divides by 0 runs
        const double cpu_ms  = (double)node->perf_cycles / (double)ggml_v2_cycles_per_ms();
        const double wall_ms = (double)node->perf_time_us / 1000.0;
        const double runs    = (double)node->perf_runs;
        // Each pair is the total, then the average per run: 6000 us over 3 runs prints wall =
        // 6.000 / 2.000 ms. The mark x for a parameter hides the g, even though the parameter also
        // has a gradient.
        printf(" - %3d: [ %5ld, %5ld, %5ld] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / "
               "%7.3f ms\n",
               i, (long)node->ne[0], (long)node->ne[1], (long)node->ne[2],
               ggml_v2_op_names[node->op], node->is_param ? "x" : node->grad ? "g" : " ",
               node->perf_runs, cpu_ms, cpu_ms / runs, wall_ms, wall_ms / runs);
    }

    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        const struct ggml_v2_tensor* leaf = cgraph->leafs[i];
        printf(" - %3d: [ %5ld, %5ld] %8s\n", i, (long)leaf->ne[0], (long)leaf->ne[1],
               ggml_v2_op_names[leaf->op]);
    }

    for (int i = 0; i < GGML_V2_OP_COUNT; ++i) {
        // Thanks to the 1 us minimum above, this skips just the operations absent from the nodes.
        if (perf_total_per_op_us[i] == 0) {
            continue;
        }
        printf("perf_total_per_op_us[%16s] = %7.3f ms\n", ggml_v2_op_names[i],
               (double)perf_total_per_op_us[i] / 1000.0);
    }
    printf("========================================\n");
}

namespace {

// The node of gb whose gradient t is (the first in node order), or NULL.
const struct ggml_v2_tensor* owner_of(const struct ggml_v2_cgraph* gb,
                                      const struct ggml_v2_tensor* t) {
    for (int i = 0; i < gb->n_nodes; ++i) {
        // t must not be NULL, since the first node without a gradient would then match.
        // write_edges skips empty operand slots before it asks.
        if (gb->nodes[i]->grad == t) return gb->nodes[i];
    }
    return NULL;
}

bool graph_has_node(const struct ggml_v2_cgraph* graph, const struct ggml_v2_tensor* node) {
    for (int i = 0; i < graph->n_nodes; ++i) {
        if (graph->nodes[i] == node) return true;
    }
    return false;
}

// The order of the tests matters: a parameter stays yellow although it has a gradient. Light blue
// marks a node with a gradient that gf, when given, does not contain.
const char* node_color(const struct ggml_v2_cgraph* gf, const struct ggml_v2_tensor* node) {
    if (node->is_param) return "yellow";
    if (node->grad == NULL) return "white";
    return gf == NULL || graph_has_node(gf, node) ? "green" : "lightblue";
}

// A one-element leaf shows its value; one without data yet (a no_alloc
// context) or of a block type shows its index and shape like the others.
void write_leaf_label(FILE* fp, const struct ggml_v2_tensor* leaf, int i) {
    if (ggml_v2_nelements(leaf) != 1 || leaf->data == NULL || ggml_v2_is_quantized(leaf->type)) {
        fprintf(fp, "CONST %d [%ld, %ld]", i, (long)leaf->ne[0], (long)leaf->ne[1]);
    } else if (leaf->type == GGML_V2_TYPE_I8 || leaf->type == GGML_V2_TYPE_I16 ||
               leaf->type == GGML_V2_TYPE_I32) {
        fprintf(fp, "%d", ggml_v2_get_i32_1d(leaf, 0));
    } else {
        // One decimal in exponent form keeps the box narrow: 0.25 is written as 2.5e-01.
        fprintf(fp, "%.1e", (double)ggml_v2_get_f32_1d(leaf, 0));
    }
}

// One edge per operand in slot x (src0) and y (src1); the opt slots get
// none. Edges into and out of a gradient end at its owner's port g.
void write_edges(FILE* fp, const struct ggml_v2_cgraph* gb, const struct ggml_v2_tensor* node) {
    const struct ggml_v2_tensor* parent = owner_of(gb, node);
    const struct ggml_v2_tensor* const srcs[2] = {node->src0, node->src1};
    const char* const labels[2] = {"x", "y"};
    for (int j = 0; j < 2; ++j) {
        if (srcs[j] == NULL) continue;
        const struct ggml_v2_tensor* src_parent = owner_of(gb, srcs[j]);
        // The port x is a cell of the box, while the label x or y names the operand slot. If G is
        // the gradient of A and reads an ordinary B through src1, the edge runs from B:x to A:g,
        // dashed, with label y.
        fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
                src_parent ? (const void*)src_parent : (const void*)srcs[j],
                src_parent ? "g" : "x", parent ? (const void*)parent : (const void*)node,
                parent ? "g" : "x", parent ? "empty" : "vee", parent ? "dashed" : "solid",
                labels[j]);
    }
}

// Carries both graphs through the single user pointer of write_dot. gf may be NULL, gb may not.
struct dot_request {
    const struct ggml_v2_cgraph* gb;
    const struct ggml_v2_cgraph* gf;
};

bool write_dot(FILE* fp, const void* user) {
    const struct ggml_v2_cgraph* gb = static_cast<const dot_request*>(user)->gb;
    const struct ggml_v2_cgraph* gf = static_cast<const dot_request*>(user)->gf;
    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");

    for (int i = 0; i < gb->n_nodes; ++i) {
        const struct ggml_v2_tensor* node = gb->nodes[i];
        // The index i still advances here, so box numbers can have gaps but agree with
        // ggml_v2_graph_print for the same graph.
        if (owner_of(gb, node) != NULL) {
            continue; // drawn inside the node it is the gradient of
        }
        // The label's quote opens here and is closed by one of the two branches on node->grad
        // below.
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"",
                (const void*)node, node_color(gf, node));
        if (node->name[0] != '\0') {
            fprintf(fp, "%s |", node->name);
        }
        fprintf(fp, "%d [%ld, %ld] | <x>%s", i, (long)node->ne[0], (long)node->ne[1],
                ggml_v2_op_symbols[node->op]);
        if (node->grad != NULL) {
            fprintf(fp, " | <g>%s\"; ]\n", ggml_v2_op_symbols[node->grad->op]);
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; ++i) {
        const struct ggml_v2_tensor* leaf = gb->leafs[i];
        // The port x is declared for leaves too, because edges attach to it whether the operand is
        // a node or a leaf.
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>",
                (const void*)leaf, "pink");
        if (leaf->name[0] != '\0') {
            fprintf(fp, "%s | ", leaf->name);
        }
        write_leaf_label(fp, leaf, i);
        fprintf(fp, "\"; ]\n");
    }

    // Gradients that got no box of their own are included, so their operands still show up as
    // edges into the owner.
    for (int i = 0; i < gb->n_nodes; ++i) {
        write_edges(fp, gb, gb->nodes[i]);
    }

    for (int i = 0; i < gb->n_leafs; ++i) {
        const struct ggml_v2_tensor* leaf = gb->leafs[i];
        // A tensor is filed as a leaf by its op and missing gradient alone, so it can still have
        // operands to draw.
        if (leaf->src0 != NULL) {
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"x\"; ]\n", (const void*)leaf->src0,
                    "x", (const void*)leaf, "x");
        }
        if (leaf->src1 != NULL) {
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"y\"; ]\n", (const void*)leaf->src1,
                    "x", (const void*)leaf, "x");
        }
    }

    fprintf(fp, "}\n");
    return true;
}

} // namespace

void ggml_v2_graph_dump_dot(const struct ggml_v2_cgraph* gb, const struct ggml_v2_cgraph* gf,
                            const char* filename) {
    // The request lives on this stack frame, so its address is valid only until this function
    // returns.
    const dot_request request = {gb, gf};
    ggml_write_dot_file(__func__, filename, write_dot, &request);
}
