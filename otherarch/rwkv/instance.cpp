// The model instance: one RWKV file's weights in a pre-sized arena, reached
// through typed records and shared by every context made from them. The
// file is read twice: once to size the arena, once into it.
#include "rwkv-impl.h"

#include <cinttypes>
#include <new>
#include <unordered_map>

namespace {

using tensor_map = std::unordered_map<std::string, ggml_tensor*>;

// Resolves one parameter name to its tensor. On a miss it reports the name, returns false and
// leaves field as it was. The map and the field hold plain pointers, and the arena keeps the
// memory.
bool take(const tensor_map& map, const std::string& name, ggml_tensor*& field) {
    const auto it = map.find(name);
    RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_PARAM_MISSING, it != map.end(), "Model parameter %s not found",
                name.c_str());
    field = it->second;
    return true;
}

// Builds each name from the layer's prefix and stops at the first one that is missing, so only
// that name is reported. The prefix fits its 32 bytes for every index: 7 characters, at most 10
// digits, a dot and the terminator make 19.
bool take_layer(const tensor_map& map, uint32_t index, rwkv_layer& layer) {
    char prefix[32];
    snprintf(prefix, sizeof prefix, "blocks.%" PRIu32 ".", index);
    const std::string p = prefix;
    return take(map, p + "ln1.weight", layer.ln1_weight) && take(map, p + "ln1.bias", layer.ln1_bias) &&
           take(map, p + "att.time_mix_k", layer.att_time_mix_k) &&
           take(map, p + "att.time_mix_v", layer.att_time_mix_v) &&
           take(map, p + "att.time_mix_r", layer.att_time_mix_r) &&
           take(map, p + "att.time_first", layer.att_time_first) &&
           take(map, p + "att.time_decay", layer.att_time_decay) &&
           take(map, p + "att.key.weight", layer.att_key) && take(map, p + "att.value.weight", layer.att_value) &&
           take(map, p + "att.receptance.weight", layer.att_receptance) &&
           take(map, p + "att.output.weight", layer.att_output) && take(map, p + "ln2.weight", layer.ln2_weight) &&
           take(map, p + "ln2.bias", layer.ln2_bias) && take(map, p + "ffn.time_mix_k", layer.ffn_time_mix_k) &&
           take(map, p + "ffn.time_mix_r", layer.ffn_time_mix_r) && take(map, p + "ffn.key.weight", layer.ffn_key) &&
           take(map, p + "ffn.value.weight", layer.ffn_value) &&
           take(map, p + "ffn.receptance.weight", layer.ffn_receptance);
}

// Needs model.header filled in beforehand, because the layer count comes from it. A missing
// parameter is reported by take with its name, then again here with the place of the check.
bool fill_model(const tensor_map& map, rwkv_model& model) {
    RWKV_ENSURE_AT(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_PARAM_MISSING, take(map, "emb.weight", model.emb));
    RWKV_ENSURE_AT(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_PARAM_MISSING, take(map, "blocks.0.ln0.weight", model.ln0_weight));
    RWKV_ENSURE_AT(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_PARAM_MISSING, take(map, "blocks.0.ln0.bias", model.ln0_bias));

    // every layer's parameters are found before the array is sized by the
    // header's count
    const uint32_t n_layer = model.header.n_layer;
    // This trial run keeps a false layer count from sizing the allocation. With 24 layers in the
    // file and a header claiming a million, it stops at index 24, on blocks.24.ln1.weight, before
    // anything is allocated.
    for (uint32_t i = 0; i < n_layer; ++i) {
        rwkv_layer found;
        RWKV_ENSURE_AT(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_PARAM_MISSING, take_layer(map, i, found));
    }
    // The nothrow form turns exhaustion into a null that the next check can report. A count of
    // zero still gives a non-null array.
    model.layers.reset(new (std::nothrow) rwkv_layer[n_layer]);
    RWKV_ENSURE(RWKV_ERR_ALLOC, model.layers != nullptr, "Failed to allocate model layers");
    // The map has not changed since the trial run, so the same lookups succeed again, this time
    // into the array that the model keeps.
    for (uint32_t i = 0; i < n_layer; ++i) {
        RWKV_ENSURE_AT(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_PARAM_MISSING, take_layer(map, i, model.layers[i]));
    }

    RWKV_ENSURE_AT(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_PARAM_MISSING, take(map, "ln_out.weight", model.ln_out_weight));
    RWKV_ENSURE_AT(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_PARAM_MISSING, take(map, "ln_out.bias", model.ln_out_bias));
    RWKV_ENSURE_AT(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_PARAM_MISSING, take(map, "head.weight", model.head));
    return true;
}

// A parameter of the expected extents; vectors are F32 (the graphs mix and
// normalise with them element by element).
bool check_shape(const ggml_tensor* t, uint64_t width, uint64_t height) {
    const bool vector = height == 1;
    RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_DIMENSION,
                (uint64_t)t->ne[0] == width && (uint64_t)t->ne[1] == height && (!vector || t->type == GGML_TYPE_F32),
                "Unexpected shape of %s: %s [%" PRId64 ", %" PRId64 "], expected %s[%" PRIu64 ", %" PRIu64 "]",
                t->name, ggml_type_name(t->type), t->ne[0], t->ne[1], vector ? "f32 " : "", width, height);
    return true;
}

// Dereferences every tensor of the model, so fill_model must have succeeded first. The ffn
// argument comes from layer 0, and thus every layer has to share its feed-forward width.
bool check_shapes(const rwkv_model& model, uint64_t ffn) {
    const uint64_t E = model.header.n_embed;
    // the embedding first, with its own messages
    RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_SHAPE, model.emb->n_dims == 2,
                "Unexpected dimension count of embedding matrix %d", model.emb->n_dims);
    RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_DIMENSION, (uint64_t)model.emb->ne[0] == E,
                "Unexpected dimension of embedding matrix %" PRId64, model.emb->ne[0]);
    RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_DIMENSION, (uint64_t)model.emb->ne[1] == model.header.n_vocab,
                "Unexpected dimension of embedding matrix %" PRId64, model.emb->ne[1]);

    bool ok = check_shape(model.ln0_weight, E, 1) && check_shape(model.ln0_bias, E, 1);
    // Once ok is false, neither the loop nor the later checks call check_shape again, so only the
    // first mismatch is reported.
    for (uint32_t i = 0; ok && i < model.header.n_layer; ++i) {
        const rwkv_layer& l = model.layers[i];
        for (const ggml_tensor* v : {l.ln1_weight, l.ln1_bias, l.att_time_mix_k, l.att_time_mix_v, l.att_time_mix_r,
                                     l.att_time_first, l.att_time_decay, l.ln2_weight, l.ln2_bias, l.ffn_time_mix_k,
                                     l.ffn_time_mix_r}) {
            ok = ok && check_shape(v, E, 1);
        }
        for (const ggml_tensor* m : {l.att_key, l.att_value, l.att_receptance, l.att_output, l.ffn_receptance}) {
            ok = ok && check_shape(m, E, E);
        }
        // The two feed-forward matrices mirror each other. With E = 768 and ffn = 3072, the key is
        // [768, 3072] and widens the embedding, while the value is [3072, 768] and brings it back.
        ok = ok && check_shape(l.ffn_key, E, ffn) && check_shape(l.ffn_value, ffn, E);
    }
    ok = ok && check_shape(model.ln_out_weight, E, 1) && check_shape(model.ln_out_bias, E, 1) &&
         check_shape(model.head, E, model.header.n_vocab);
    return ok;
}

} // namespace

bool rwkv_instance_from_file(const char* path, rwkv_instance& instance) {
    rwkv_file file(fopen(path, "rb"));
    RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_OPEN, file.file != nullptr, "Failed to open file %s", path);
    uint64_t file_size = 0;
    RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_STAT, rwkv_file_size(file.file, file_size), "Failed to stat file %s",
                path);

    rwkv_file_header header;
    RWKV_ENSURE(RWKV_ERR_FILE, rwkv_fread_file_header(file.file, header, true), "Invalid file header");

    // First pass: size the arena from the records' shapes.
    rwkv_future_ctx future;
    uint64_t        ffn_key_size = 0;
    {
        rwkv_tensor_header tensor_header;
        std::string        name;
        // The loop ends once the position reaches the file size. Leftover bytes too few for a
        // header still enter the body, where the header read fails.
        while ((uint64_t)ftello(file.file) < file_size) {
            RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS, rwkv_fread_tensor_header(file.file, tensor_header),
                        "Invalid tensor header");
            // A size too large for size_t comes back as SIZE_MAX. The check below has to precede
            // the seek, because fseeko can succeed beyond the end of a file and would not notice
            // an oversized record.
            const size_t data = tensor_header.size();
            RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_READ, rwkv_record_fits(tensor_header, file_size),
                        "Tensor record of %" PRIu32 " name bytes and %zu data bytes is longer than the file (%" PRIu64
                        " bytes)",
                        tensor_header.key_length, data, file_size);
            RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS, rwkv_fread_string(file.file, tensor_header.key_length, name),
                        "Failed to read tensor name");
            RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_READ, fseeko(file.file, (off_t)data, SEEK_CUR) == 0,
                        "Failed to read tensor data");
            // Each record gets room, even one that repeats a name, because the second pass creates
            // a tensor for each record it reads.
            future.alloc(rwkv_type_to_ggml[tensor_header.data_type], tensor_header.width, tensor_header.height);
            // The first such record with a non-zero height sets the width. If a later duplicate
            // has another height, the map ends up with that tensor and check_shapes rejects the
            // file.
            if (ffn_key_size == 0 && name == "blocks.0.ffn.key.weight") ffn_key_size = tensor_header.height;
        }
    }
    RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_PARAM_MISSING, ffn_key_size != 0,
                "Model is missing parameter blocks.0.ffn.key.weight");
    // Returns to the first tensor record. The header is six 32-bit fields, 24 bytes, and is
    // already in memory, so it is not read again.
    RWKV_ENSURE(RWKV_ERR_FILE | RWKV_ERR_FILE_READ, fseeko(file.file, sizeof(rwkv_file_header), SEEK_SET) == 0,
                "Failed to seek in file");

    rwkv_ggml_context ctx;
    RWKV_ENSURE(RWKV_ERR_CTX | RWKV_ERR_ALLOC, rwkv_create_ggml_context(future, ctx),
                "Failed to allocate model context");

    // Second pass: every record into the arena; a later name wins.
    tensor_map map;
    {
        std::string  name;
        ggml_tensor* tensor = nullptr;
        while ((uint64_t)ftello(file.file) < file_size) {
            RWKV_ENSURE(RWKV_ERR_MODEL_PARAMS, rwkv_fread_ggml_tensor(file.file, ctx.ctx, name, tensor),
                        "Failed to read model params");
            // Replacing an entry drops only the pointer. The earlier tensor's memory stays in the
            // arena until the arena goes.
            map[name] = tensor;
        }
    }

    rwkv_model model;
    model.header = header;
    RWKV_ENSURE_AT(RWKV_ERR_MODEL_PARAMS | RWKV_ERR_PARAM_MISSING, fill_model(map, model));
    // check_shape has already recorded the specific flags, so RWKV_ERR_NONE only adds the location
    // to the printed output.
    RWKV_ENSURE_AT(RWKV_ERR_NONE, check_shapes(model, ffn_key_size));

    // The instance is first touched here, after the last check that can fail. The model's pointers
    // lead into the arena that ctx owns, so the two must be handed over together.
    instance.ctx          = std::move(ctx);
    instance.model        = std::move(model);
    instance.ffn_key_size = ffn_key_size;
    return true;
}
