// Diagnostic views of a tensor library v1 graph: the text listing with the
// per-node counters and per-operation totals, and the Graphviz drawing in
// which a gradient is drawn inside the node it is the gradient of.
#include "ggml_v1-impl.h"
#include "ggml/ggml-impl.h"

#include <stdio.h>
#include <string.h>

// Prints a graph as text or writes it as a Graphviz digraph, reading the graph and its tensors
// without changing them. The listing makes one pass over the nodes, adding each node's time to its
// operation's slot, then goes through the leaves and ends with the totals. The drawing starts in
// the dump function, which hands both graphs through a callback to the writer: boxes first, then
// edges. Tensors are identified by address throughout, so a gradient's edges can be redirected to
// the box of the node that owns it.
void ggml_v1_graph_print(const struct ggml_v1_cgraph* cgraph) {
    int64_t perf_total_per_op_us[GGML_V1_OP_COUNT] = {0};

    printf("=== GRAPH ===\n");
    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const struct ggml_v1_tensor* node = cgraph->nodes[i];
        // Nodes sharing an operation add up in one slot, so node->op must be below
        // GGML_V1_OP_COUNT.
        perf_total_per_op_us[node->op] += node->perf_time_us;

        // a node that never ran divides by 0 runs
        const double cpu_ms  = (double)node->perf_cycles / (double)ggml_v1_cycles_per_ms();
        const double wall_ms = (double)node->perf_time_us / 1000.0;
        const double runs    = (double)node->perf_runs;
        // The parameter mark is tested first because a parameter also has a gradient and would
        // otherwise show as "g". Each time pair is the total, then the total divided by the run
        // count: 6 ms over 3 runs prints 6.000 / 2.000.
        printf(" - %3d: [ %6d, %6d, %6d] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / "
               "%7.3f ms\n",
               i, node->ne[0], node->ne[1], node->ne[2], ggml_v1_op_name(node->op),
               node->is_param ? "x" : node->grad ? "g" : " ", node->perf_runs, cpu_ms,
               cpu_ms / runs, wall_ms, wall_ms / runs);
    }

    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        const struct ggml_v1_tensor* leaf = cgraph->leafs[i];
        printf(" - %3d: [ %6d, %6d] %8s\n", i, leaf->ne[0], leaf->ne[1], ggml_v1_op_name(leaf->op));
    }

    // Operations absent from the graph are listed too, with 0.000. The sums are in microseconds,
    // so 2500 prints as 2.500 ms.
    for (int i = 0; i < GGML_V1_OP_COUNT; ++i) {
        printf("perf_total_per_op_us[%16s] = %7.3f ms\n", ggml_v1_op_name((enum ggml_v1_op)i),
               (double)perf_total_per_op_us[i] * 0.001);
    }
    printf("========================================\n");
}

namespace {

// The first node of gb whose gradient t is, or NULL.
const struct ggml_v1_tensor* parent_of(const struct ggml_v1_cgraph* gb,
                                       const struct ggml_v1_tensor* t) {
    // A linear scan, repeated for each node and edge source, so drawing time grows with the square
    // of the node count. t must not be NULL, since NULL would match the first node without a
    // gradient.
    for (int i = 0; i < gb->n_nodes; ++i) {
        if (gb->nodes[i]->grad == t) return gb->nodes[i];
    }
    return NULL;
}

bool has_node(const struct ggml_v1_cgraph* graph, const struct ggml_v1_tensor* node) {
    for (int i = 0; i < graph->n_nodes; ++i) {
        if (graph->nodes[i] == node) return true;
    }
    return false;
}

// An edge from src (or the node it is the gradient of, port g) into node
// (likewise); edges into a gradient are dashed.
void write_edge(FILE* fp, const struct ggml_v1_cgraph* gb, const struct ggml_v1_tensor* src,
                const struct ggml_v1_tensor* node, const struct ggml_v1_tensor* parent,
                const char* label) {
    // Only the source's owner is looked up here; the caller passes the target's, which serves both
    // of its edges.
    const struct ggml_v1_tensor* src_parent = parent_of(gb, src);
    // The ports must match the <x> and <g> fields of the boxes. If src is the gradient of node N,
    // the edge leaves N at port g, because src has no box of its own.
    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
            src_parent ? (const void*)src_parent : (const void*)src, src_parent ? "g" : "x",
            parent ? (const void*)parent : (const void*)node, parent ? "g" : "x",
            parent ? "empty" : "vee", parent ? "dashed" : "solid", label);
}

void write_dot(FILE* fp, const struct ggml_v1_cgraph* gb, const struct ggml_v1_cgraph* gf) {
    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");

    for (int i = 0; i < gb->n_nodes; ++i) {
        const struct ggml_v1_tensor* node = gb->nodes[i];
        // The skipped node's operation still shows, as the <g> field of its owner's box.
        if (parent_of(gb, node) != NULL) {
            continue; // drawn inside the node it is the gradient of
        }
        const char* color;
        // Parameters come first because they carry gradients too and would otherwise turn green.
        if (node->is_param) {
            color = "yellow";
        } else if (node->grad != NULL) {
            // With a forward graph given, green marks nodes it contains and light blue those found
            // only in gb. Without one, all of these are green.
            color = gf == NULL || has_node(gf, node) ? "green" : "lightblue";
        } else {
            color = "white";
        }
        // The label is left open here and closed below, with or without a gradient field. A
        // finished one may read "3 [64, 8] | <x>x+y | <g>x*y".
        fprintf(fp,
                "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"%d [%d, %d] | "
                "<x>%s",
                (const void*)node, color, i, node->ne[0], node->ne[1], ggml_v1_op_symbol(node->op));
        if (node->grad != NULL) {
            fprintf(fp, " | <g>%s\"; ]\n", ggml_v1_op_symbol(node->grad->op));
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; ++i) {
        const struct ggml_v1_tensor* leaf = gb->leafs[i];
        // A one-element leaf shows its value, so its data must already be set: 0.5 is drawn as
        // 5.0e-01. Larger leaves show index and shape.
        if (ggml_v1_nelements(leaf) == 1) {
            fprintf(fp,
                    "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>%.1e\"; ]\n",
                    (const void*)leaf, "pink", (double)ggml_v1_get_f32_1d(leaf, 0));
        } else {
            fprintf(fp,
                    "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>CONST %d "
                    "[%d, %d]\"; ]\n",
                    (const void*)leaf, "pink", i, leaf->ne[0], leaf->ne[1]);
        }
    }

    // Gradient nodes skipped above are included here, and their operand edges end at the owner's g
    // port.
    for (int i = 0; i < gb->n_nodes; ++i) {
        const struct ggml_v1_tensor* node   = gb->nodes[i];
        const struct ggml_v1_tensor* parent = parent_of(gb, node);
        if (node->src0 != NULL) write_edge(fp, gb, node->src0, node, parent, "x");
        if (node->src1 != NULL) write_edge(fp, gb, node->src1, node, parent, "y");
    }

    // The graph walk files a tensor as a leaf by its operation and gradient alone, so a leaf may
    // still have sources.
    for (int i = 0; i < gb->n_leafs; ++i) {
        const struct ggml_v1_tensor* leaf = gb->leafs[i];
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
}

} // namespace

void ggml_v1_graph_dump_dot(const struct ggml_v1_cgraph* gb, const struct ggml_v1_cgraph* gf,
                            const char* filename) {
    // The callback receives one untyped pointer, so both graphs are bundled here. The bundle lives
    // on this function's stack and is valid only until it returns.
    struct request {
        const struct ggml_v1_cgraph* gb;
        const struct ggml_v1_cgraph* gf;
    } const drawing = {gb, gf};
    ggml_write_dot_file(
        __func__, filename,
        [](FILE* fp, const void* user) {
            const request* r = static_cast<const request*>(user);
            write_dot(fp, r->gb, r->gf);
            return true;
        },
        &drawing);
}
