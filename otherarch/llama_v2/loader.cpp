// The v2 model file reader: one part file's header, vocabulary and tensor
// records, and the model loader that joins the parts and places the data.
#include "llama_v2-impl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

// Reads the parts of a model into one tensor table and then places each tensor's bytes. Every part
// file parses its header, vocabulary and tensor records in file order, adding shards to the shared
// map but only noting where the data lies. Once all parts are in, calc_all settles each tensor's
// type, split and joined shape. The caller then creates the tensors through get_tensor, and
// load_all_data must come last, as it fills or points them. Parts must agree on every header
// field, compared here byte by byte, ftype included. Errors are thrown both as std::string and as
// std::runtime_error, so a caller has to catch both.
bool llama_v2_hparams::operator!=(const llama_v2_hparams& other) const {
    return memcmp(this, &other, sizeof(*this)) != 0;
}

// ---------------------------------------------------------------------------
// One part file

llama_v2_file_loader::llama_v2_file_loader(const char* fname, size_t file_idx,
                                           llama_v2_load_tensors_map& tensors_map)
    : file(fname, "rb") {
    fprintf(stderr, "rozud.evo: loading model from %s\n", fname);
    // The four steps read one stream without going back, so their order is the file's layout. The
    // version found here decides whether the vocabulary has scores and whether tensor data is
    // padded, and n_vocab from the header sets the number of entries.
    read_magic();
    read_hparams();
    read_vocab();
    read_tensor_metadata(file_idx, tensors_map);
}

void llama_v2_file_loader::read_magic() {
    const uint32_t magic = file.read_u32();
    // This oldest format has no version word. Returning before the next read keeps the stream at
    // the first header field.
    if (magic == 0x67676d6c) {
        file_version = LLAMA_V2_FILE_VERSION_GGML;
        return;
    }
    const uint32_t version = file.read_u32();
    if (magic == 0x67676d66 && version == 1) {
        file_version = LLAMA_V2_FILE_VERSION_GGMF_V1;
    } else if (magic == 0x67676a74 && version >= 1 && version <= 3) {
        // Relies on the three GGJT enumerators being consecutive: version 1 maps to V1 itself,
        // version 3 to V1 + 2.
        file_version = (llama_v2_file_version)(LLAMA_V2_FILE_VERSION_GGJT_V1 + version - 1);
    } else {
        throw llama_v3_format("unknown (magic, version) combination: %08x, %08x; is this really a GGML file?",
                              magic, version);
    }
}

void llama_v2_file_loader::read_hparams() {
    hparams.n_vocab = file.read_u32();
    hparams.n_embd  = file.read_u32();
    hparams.n_mult  = file.read_u32();
    hparams.n_head  = file.read_u32();
    hparams.n_layer = file.read_u32();
    hparams.n_rot   = file.read_u32();
    hparams.ftype   = file.read_u32();
}

void llama_v2_file_loader::read_vocab() {
    uint32_t to_read = hparams.n_vocab;
    // Such a file is read as holding one entry fewer than its header says. The table still gets
    // 32001 slots, so id 32000 is a valid index with a default entry and no key in token_to_id.
    if (file_version == LLAMA_V2_FILE_VERSION_GGML && hparams.n_vocab == 32001) {
        printf("---\n!! WARNING: Model appears to be GPT4ALL v1 model, triggering compatibility fix !!\n---\n");
        to_read = 32000;
    }
    // The least an entry can take is its 4-byte length plus, in the later formats, a 4-byte score.
    // So 32000 scored entries need at least 256000 bytes left in the file.
    const bool   has_scores = file_version != LLAMA_V2_FILE_VERSION_GGML;
    const size_t entry_min  = has_scores ? 8 : 4;
    // every entry takes at least its length word: a count the file cannot
    // hold is refused before room is made for it
    if ((uint64_t)to_read * entry_min > file.left()) {
        throw llama_v3_format("rozud.evo: vocabulary of %u entries does not fit in the file", hparams.n_vocab);
    }
    vocab.id_to_token.resize(hparams.n_vocab);
    for (uint32_t i = 0; i < to_read; i++) {
        const uint32_t len = file.read_u32();
        // Tested before the string is read, so a huge length fails here instead of asking for that
        // much memory.
        if (len > file.left()) throw std::runtime_error("unexpectedly reached end of file");
        std::string word = file.read_string(len);
        float score = 0.0f;
        if (has_scores) file.read_raw(&score, sizeof(score));
        // When two entries share a text, the later id wins in this map, while id_to_token keeps
        // both. The word is copied as the key here, so this has to stay ahead of the move below.
        vocab.token_to_id[word] = (llama_v2_vocab::id)i;
        auto& tok_score = vocab.id_to_token[i];
        tok_score.text  = std::move(word);
        tok_score.score = score;
    }
}

void llama_v2_file_loader::read_tensor_metadata(size_t file_idx,
                                                llama_v2_load_tensors_map& tensors_map) const {
    // Records run to the end of the file with no count stored. Each pass must leave the position
    // exactly at the next record, or everything after it is misread.
    while (file.tell() < file.size) {
        llama_v2_load_tensor_shard shard;
        const uint32_t n_dims   = file.read_u32();
        const uint32_t name_len = file.read_u32();
        const uint32_t type     = file.read_u32();
        // A bad dimension count is only noted at this point. The error waits until the name has
        // been read, so that the message can say which tensor it is.
        const bool     dims_ok  = n_dims == 1 || n_dims == 2;
        if (dims_ok) {
            shard.ne.resize(n_dims);
            file.read_raw(shard.ne.data(), sizeof(shard.ne[0]) * n_dims);
        } else {
            // the name follows the extents: step over them without making
            // room for a count read from the file
            if ((uint64_t)n_dims * 4 > file.left()) {
                throw std::runtime_error("unexpectedly reached end of file");
            }
            file.seek((size_t)n_dims * 4, SEEK_CUR);
        }
        if (name_len > file.left()) throw std::runtime_error("unexpectedly reached end of file");
        const std::string name = file.read_string(name_len);
        if (!dims_ok) {
            throw llama_v3_format("rozud.evo: tensor '%s' should not be %u-dimensional", name.c_str(), n_dims);
        }
        // Compared as the raw number before the cast, since the size calculation below looks up
        // block and type sizes by this value.
        if (type > GGML_V2_TYPE_Q8_0) throw llama_v3_format("unrecognized tensor type %u\n", type);
        shard.type = (enum ggml_v2_type)type;

        // Negating the position and keeping its low five bits gives the distance to the boundary:
        // at 100 it skips 28 bytes to 128, at 128 it skips none. Earlier formats put the data
        // straight after the name, so their offsets may be unaligned, which the model loader
        // checks before it maps.
        if (file_version >= LLAMA_V2_FILE_VERSION_GGJT_V1) {
            // skip to the next multiple of 32 bytes
            file.seek(-(long)file.tell() & 31, SEEK_CUR);
        }
        // Only the place and size of the data are kept, and the bytes themselves are skipped. The
        // offset must be taken after the padding.
        shard.file_idx = file_idx;
        shard.file_off = file.tell();
        shard.size     = llama_v2_calc_tensor_size(shard.ne, shard.type);
        file.seek(shard.size, SEEK_CUR);

        // A name already known, as from an earlier part, gains another shard instead of a new
        // tensor. Parts are read in index order, so the shards stand in part order, which the
        // joining code depends on. The map holds indexes because growing the vector would
        // invalidate pointers into it.
        auto it = tensors_map.name_to_idx.find(name);
        size_t idx;
        if (it != tensors_map.name_to_idx.end()) {
            idx = it->second;
        } else {
            tensors_map.tensors.emplace_back(name);
            idx = tensors_map.tensors.size() - 1;
            tensors_map.name_to_idx.emplace(name, idx);
        }
        tensors_map.tensors.at(idx).shards.push_back(shard);
    }
}

// ---------------------------------------------------------------------------
// One logical tensor

void llama_v2_load_tensor::calc_all() {
    // The order is fixed: the joined shape needs the split type, and the size needs both the
    // joined shape and the type.
    calc_type();
    calc_split_type();
    calc_ne();
    size = llama_v2_calc_tensor_size(ne, type);
    // a row that is not a whole number of blocks has no exact share per part:
    // refuse it here rather than abort when joining
    if (split_type != LLAMA_V2_SPLIT_NONE && shards.at(0).ne.at(0) % ggml_v2_blck_size(type) != 0) {
        throw llama_v3_format("rozud.evo: tensor '%s' does not split into whole blocks", name.c_str());
    }
}

void llama_v2_load_tensor::calc_type() {
    // Shards are joined as raw bytes, so a mix of types could not form one tensor.
    const auto& first_shard = shards.at(0);
    for (const auto& shard : shards) {
        if (shard.type != first_shard.type) {
            throw llama_v3_format("inconsistent tensor shard type in '%s'", name.c_str());
        }
    }
    type = first_shard.type;
}

void llama_v2_load_tensor::calc_split_type() {
    // One-dimensional tensors are not divided among parts: each part may carry a copy, and
    // load_data_for reads just the first. The names below mark the matrices cut across their rows;
    // every other matrix is stacked row block by row block.
    if (shards.at(0).ne.size() == 1 || shards.size() == 1) {
        split_type = LLAMA_V2_SPLIT_NONE;
    } else if (name.find("tok_embeddings.") == 0 ||
               name.find(".attention.wo.weight") != std::string::npos ||
               name.find(".feed_forward.w2.weight") != std::string::npos) {
        split_type = LLAMA_V2_SPLIT_BY_COLUMNS;
    } else {
        split_type = LLAMA_V2_SPLIT_BY_ROWS;
    }
}

void llama_v2_load_tensor::calc_ne() {
    const auto& first_shard = shards.at(0);
    for (const auto& shard : shards) {
        // Parts must be equal slices, since the joined extent is one shard's extent times the
        // shard count.
        if (shard.ne != first_shard.ne) {
            throw llama_v3_format("inconsistent tensor shard shape in '%s': first was %s, other was %s",
                                  name.c_str(), llama_v3_format_tensor_shape(first_shard.ne).c_str(),
                                  llama_v3_format_tensor_shape(shard.ne).c_str());
        }
    }
    ne = first_shard.ne;
    LLAMA_V2_ASSERT(shards.size() <= UINT32_MAX);
    const uint32_t n_shards = (uint32_t)shards.size();
    // Column splits widen ne[0] and row splits lengthen ne[1]. Two shards of 2560 x 5120 split by
    // columns give 5120 x 5120. For an unsplit tensor the axis is ne.size(), an index past the end
    // that makes the next test skip the multiplication.
    const size_t   axis     = split_type == LLAMA_V2_SPLIT_BY_COLUMNS ? 0
                            : split_type == LLAMA_V2_SPLIT_BY_ROWS    ? 1
                                                                      : ne.size();
    // The builtin stores the wrapped product even when it reports overflow, so the message takes
    // the original extent from the first shard.
    if (axis < ne.size() && __builtin_mul_overflow(ne[axis], n_shards, &ne[axis])) {
        throw llama_v3_format("overflow multiplying %llu * %llu", (unsigned long long)first_shard.ne[axis],
                              (unsigned long long)n_shards);
    }
}

// ---------------------------------------------------------------------------
// The whole model

llama_v2_model_loader::llama_v2_model_loader(const std::string& fname_base, bool use_mmap,
                                             bool vocab_only) {
    // Part 0 has to be loaded first, because the number of parts is worked out from its tensor
    // table and header.
    file_loaders.emplace_back(new llama_v2_file_loader(fname_base.c_str(), 0, tensors_map));
    const uint32_t n_parts = vocab_only ? 1 : guess_n_parts();
    // This reference stays good while file_loaders grows, since the vector holds pointers and the
    // loader objects do not move.
    const llama_v2_hparams& first_hparams = file_loaders.at(0)->hparams;
    // Further parts are named by suffix: model.bin, model.bin.1, model.bin.2. A guess of 0 or 1
    // leaves part 0 alone.
    for (uint32_t i = 1; i < n_parts; i++) {
        const std::string fname = fname_base + "." + std::to_string(i);
        file_loaders.emplace_back(new llama_v2_file_loader(fname.c_str(), i, tensors_map));
        if (file_loaders.at(i)->hparams != first_hparams) {
            throw std::string("rozud.evo: hparams inconsistent between files");
        }
    }
    if (use_mmap) {
        for (const auto& lt : tensors_map.tensors) {
            for (const auto& shard : lt.shards) {
                // The low two bits are zero only for multiples of 4; an offset of 1026 leaves 2
                // and turns mapping off for the whole model. The flag is tested again after the
                // inner loop because break leaves only that loop.
                if (shard.file_off & 3) {
                    fprintf(stderr, "rozud.evo: can't use mmap because tensors are not aligned; "
                                    "convert to new format to avoid this\n");
                    use_mmap = false;
                    break;
                }
            }
            if (!use_mmap) break;
        }
    }
    // a mapping serves only part 0: the joined tensors of further parts are read
    if (file_loaders.size() > 1) use_mmap = false;
    // The parameter hides the member of the same name. The member gets the settled value, and the
    // load functions go by that.
    this->use_mmap = use_mmap;
    // Must wait until every part has added its shards, or the joined shapes would come out too
    // small.
    for (auto& lt : tensors_map.tensors) lt.calc_all();
    // nothing reads mapped data, so its end must lie inside the file
    if (use_mmap) check_data_bounds();
}

void llama_v2_model_loader::check_data_bounds() const {
    for (const auto& lt : tensors_map.tensors) {
        for (const auto& shard : lt.shards) {
            const size_t file_size = file_loaders.at(shard.file_idx)->file.size;
            // Written as a subtraction because offset plus size could wrap around. In a file of
            // 1000 bytes, an offset of 900 leaves 100, so a shard of 200 is refused.
            if (shard.file_off > file_size || shard.size > file_size - shard.file_off) {
                throw llama_v3_format("rozud.evo: tensor '%s' data is not within the file bounds", lt.name.c_str());
            }
        }
    }
}

uint32_t llama_v2_model_loader::guess_n_parts() const {
    auto it = tensors_map.name_to_idx.find("tok_embeddings.weight");
    if (it == tensors_map.name_to_idx.end()) throw std::string("missing tok_embeddings.weight");
    // Taken from the shard, not the tensor's ne, which calc_all has not filled yet. Embeddings are
    // split by columns, so part 0 holds only its share of each row: n_embd 5120 over a row length
    // of 2560 means 2 parts.
    const uint32_t row_len = tensors_map.tensors.at(it->second).shards.at(0).ne.at(0);
    if (row_len == 0) throw std::string("rozud.evo: tok_embeddings.weight has rows of length 0");
    return file_loaders.at(0)->hparams.n_embd / row_len;
}

struct ggml_v2_tensor* llama_v2_model_loader::get_tensor(const std::string& name,
                                                         const std::vector<uint32_t>& ne) {
    auto it = tensors_map.name_to_idx.find(name);
    if (it == tensors_map.name_to_idx.end()) {
        throw llama_v3_format("rozud.evo: tensor '%s' is missing from model", name.c_str());
    }
    llama_v2_load_tensor& lt = tensors_map.tensors.at(it->second);
    // Compared with the joined shape, so the caller passes the full model's extents however many
    // parts there are.
    if (lt.ne != ne) {
        throw llama_v3_format("rozud.evo: tensor '%s' has wrong shape; expected %s, got %s", name.c_str(),
                              llama_v3_format_tensor_shape(ne).c_str(),
                              llama_v3_format_tensor_shape(lt.ne).c_str());
    }
    struct ggml_v2_tensor* tensor;
    if (lt.ne.size() == 2) {
        tensor = ggml_v2_new_tensor_2d(ggml_ctx, lt.type, lt.ne.at(0), lt.ne.at(1));
    } else {
        LLAMA_V2_ASSERT(lt.ne.size() == 1);
        tensor = ggml_v2_new_tensor_1d(ggml_ctx, lt.type, lt.ne.at(0));
    }
    // the arena holds 256 bytes of record per tensor: data sizes that are not
    // multiples of 16 (odd extents) can use up the rounding room
    if (!tensor) throw llama_v3_format("rozud.evo: no room for tensor '%s' in the weight context", name.c_str());
    ggml_v2_set_name(tensor, lt.name.c_str());
    LLAMA_V2_ASSERT(lt.ggml_v2_tensor == NULL); // if this fails, we called get_tensor twice on the same tensor
    // Remembered so that load_all_data can find where the bytes go. ggml_ctx has to be set before
    // the first call.
    lt.ggml_v2_tensor = tensor;
    num_ggml_v2_tensors_created++;
    return tensor;
}

void llama_v2_model_loader::load_all_data(llama_v2_progress_callback progress_callback,
                                          void* progress_callback_user_data, llama_v2_mlock* lmlock) {
    size_t data_size = 0;
    for (const auto& lt : tensors_map.tensors) data_size += lt.size;

    if (use_mmap) {
        // Tensors will point straight into this mapping, so it must live as long as they are used.
        mapping.reset(new llama_v2_mmap(&file_loaders.at(0)->file));
        if (!lmlock) {
            // don't count the loading stage, it is done by the kernel
            progress_callback = nullptr;
        } else {
            lmlock->init(mapping->addr);
        }
    }

    size_t done = 0;
    for (auto& lt : tensors_map.tensors) {
        if (progress_callback) progress_callback((float)done * (1.0f / (float)data_size), progress_callback_user_data);
        // Every tensor in the files must have been requested through get_tensor before loading, or
        // this aborts.
        LLAMA_V2_ASSERT(lt.ggml_v2_tensor); // unused tensors should have been caught by load_data_for
        // Starts as the tensor's own buffer. load_data_for either fills that buffer or, with a
        // mapping, replaces the pointer, so it is written back afterwards in both cases.
        lt.data = (uint8_t*)lt.ggml_v2_tensor->data;
        load_data_for(lt);
        lt.ggml_v2_tensor->data = lt.data;
        done += lt.size;
        if (use_mmap && lmlock) lmlock->grow_to(done);
    }
    if (progress_callback) progress_callback(1.0f, progress_callback_user_data);
}

void llama_v2_model_loader::load_data_for(llama_v2_load_tensor& lt) const {
    if (use_mmap) {
        // Mapping is limited to a single part file, so a tensor is expected to lie there in one
        // piece.
        LLAMA_V2_ASSERT(lt.shards.size() == 1);
        lt.data = (uint8_t*)mapping->addr + lt.shards.at(0).file_off;
    } else if (lt.split_type == LLAMA_V2_SPLIT_NONE) {
        const llama_v2_file& file = file_loaders.at(lt.shards.at(0).file_idx)->file;
        file.seek(lt.shards.at(0).file_off, SEEK_SET);
        // lt.size equals the first shard's size here, because calc_ne leaves the extents of an
        // unsplit tensor alone.
        file.read_raw(lt.data, lt.size);
    } else if (lt.split_type == LLAMA_V2_SPLIT_BY_ROWS) {
        // Rows are contiguous in memory, so the shards' blocks are simply laid end to end in part
        // order.
        size_t offset = 0;
        for (const auto& shard : lt.shards) {
            const llama_v2_file& file = file_loaders.at(shard.file_idx)->file;
            file.seek(shard.file_off, SEEK_SET);
            file.read_raw(lt.data + offset, shard.size);
            offset += shard.size;
        }
        LLAMA_V2_ASSERT(offset == lt.size);
    } else if (lt.split_type == LLAMA_V2_SPLIT_BY_COLUMNS) {
        // each part holds a block of columns of every row: interleave them
        std::vector<std::vector<uint8_t>> bufs;
        // Every shard is held in memory until the join is done, so a tensor briefly takes about
        // twice its size.
        bufs.reserve(lt.shards.size());
        for (const auto& shard : lt.shards) {
            const llama_v2_file& file = file_loaders.at(shard.file_idx)->file;
            file.seek(shard.file_off, SEEK_SET);
            bufs.emplace_back(shard.size);
            file.read_raw(bufs.back().data(), shard.size);
        }
        const size_t num_rows          = lt.ne.at(1);
        // Exact because calc_all refused rows that are not whole blocks. A tensor without rows
        // gives 0 rather than a division by zero.
        const size_t per_shard_row_size = num_rows ? lt.shards.at(0).size / num_rows : 0;
        size_t out_offset = 0;
        for (size_t row = 0; row < num_rows; row++) {
            // Takes one row piece from each part in turn. With two F32 parts of 2 columns and 2
            // rows, each buffer has 16 bytes and each piece 8, and the output is row 0 of part 0,
            // row 0 of part 1, then row 1 of each.
            for (const auto& buf : bufs) {
                memcpy(lt.data + out_offset, buf.data() + row * per_shard_row_size, per_shard_row_size);
                out_offset += per_shard_row_size;
            }
        }
        LLAMA_V2_ASSERT(out_offset == lt.size);
    }
}
