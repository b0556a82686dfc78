// The GGUF reader on arbitrary files, in both allocation modes: records only
// (no_alloc) and tensor data read into a new context. Every key and tensor
// of a file that loads is read back through the accessors, and the metadata
// written out again.
#include "fuzz-support.h"
#include "gguf.h"

#include <vector>

namespace {

// The stored type picks the getter, so a value is read as what the file declares it to be. The
// results are dropped; the reads themselves are the test.
void read_value(const gguf_context* g, int k) {
    switch (gguf_get_kv_type(g, k)) {
        case GGUF_TYPE_UINT8: (void)gguf_get_val_u8(g, k); break;
        case GGUF_TYPE_INT8: (void)gguf_get_val_i8(g, k); break;
        case GGUF_TYPE_UINT16: (void)gguf_get_val_u16(g, k); break;
        case GGUF_TYPE_INT16: (void)gguf_get_val_i16(g, k); break;
        case GGUF_TYPE_UINT32: (void)gguf_get_val_u32(g, k); break;
        case GGUF_TYPE_INT32: (void)gguf_get_val_i32(g, k); break;
        case GGUF_TYPE_FLOAT32: (void)gguf_get_val_f32(g, k); break;
        case GGUF_TYPE_BOOL: (void)gguf_get_val_bool(g, k); break;
        case GGUF_TYPE_UINT64: (void)gguf_get_val_u64(g, k); break;
        case GGUF_TYPE_INT64: (void)gguf_get_val_i64(g, k); break;
        case GGUF_TYPE_FLOAT64: (void)gguf_get_val_f64(g, k); break;
        case GGUF_TYPE_STRING: (void)gguf_get_val_str(g, k); break;
        case GGUF_TYPE_ARRAY:
            // Strings are fetched one element at a time, while other arrays are asked for their
            // data as one block.
            if (gguf_get_arr_type(g, k) == GGUF_TYPE_STRING) {
                for (int i = 0; i < gguf_get_arr_n(g, k); ++i) (void)gguf_get_arr_str(g, k, i);
            } else {
                (void)gguf_get_arr_data(g, k);
            }
            break;
        default: break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The path is made once and reused by later inputs. If the input cannot be written there is
    // nothing to load, and the run ends early.
    static const std::string path = hostlm_fuzz::scratch_path("input.gguf");
    if (!hostlm_fuzz::write_file(path, data, size)) return 0;

    for (bool no_alloc : {true, false}) {
        // Starts null in each pass, so the checks below see only what this load created.
        ggml_context* ctx = nullptr;
        gguf_context* g   = gguf_init_from_file(path.c_str(), {no_alloc, &ctx});
        if (g != nullptr) {
            (void)gguf_get_version(g);
            (void)gguf_get_alignment(g);
            (void)gguf_get_data_offset(g);
            // Each key is looked up again by its own name. The index found is not compared, so a
            // file with repeated keys is no failure here.
            for (int k = 0; k < gguf_get_n_kv(g); ++k) {
                (void)gguf_find_key(g, gguf_get_key(g, k));
                read_value(g, k);
            }
            for (int i = 0; i < gguf_get_n_tensors(g); ++i) {
                const char* name = gguf_get_tensor_name(g, i);
                (void)gguf_find_tensor(g, name);
                (void)gguf_get_tensor_offset(g, i);
                if (ctx != nullptr) (void)ggml_get_tensor(ctx, name);
            }
            // The copy receives the keys but no tensors. Its size is asked after they are set, and
            // the buffer has exactly that many bytes, so a writer that exceeds its own announced
            // size overruns the heap block.
            gguf_context* copy = gguf_init_empty();
            gguf_set_kv(copy, g);
            std::vector<uint8_t> meta(gguf_get_meta_size(copy));
            gguf_get_meta_data(copy, meta.data());
            gguf_free(copy);
            gguf_free(g);
        }
        // Stands outside the check of g because the tensor context is a separate object with its
        // own release, and is freed here even if the load returned null after creating it.
        if (ctx != nullptr) ggml_free(ctx);
    }
    return 0;
}
