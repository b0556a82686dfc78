// Legacy LLaMA files ("ggml", "ggmf" v1, "ggjt" v1-3) as the v3 runtime
// reads them: the header, hyper-parameters, vocabulary and tensor index
// (every count, length and offset checked against the bytes left), then
// the model's tensors with their shapes checked and their data placed.
#include "llama_v3-impl.h"

#include "ggml-cuda.h"

#include <cstdlib>
#include <stdexcept>

namespace {

constexpr uint32_t MAGIC_GGML = 0x67676d6c; // "ggml"
constexpr uint32_t MAGIC_GGMF = 0x67676d66; // "ggmf"
constexpr uint32_t MAGIC_GGJT = 0x67676a74; // "ggjt"

// Bit t is set for each element type t the files may hold.
constexpr uint32_t ACCEPTED_TYPES = 0x7dcf;

// The range test comes first so the shift stays below the width of the word, whatever number the
// file holds. Type 4, for example, shifts 0x7dcf down to 0x7dc, whose lowest bit is 0, so it is
// refused, while type 2 gives 0x1f73 and passes.
bool accepted_type(uint32_t type) { return type <= GGML_TYPE_Q6_K && (ACCEPTED_TYPES >> type) & 1; }

// Data of "ggjt" files starts at a multiple of this, counted from the file start.
constexpr size_t GGJT_ALIGNMENT = 32;

} // namespace

const char* llama_v3_file_version_name(llama_v3_file_version version) {
    switch (version) {
        case LLAMA_V3_FILE_VERSION_GGML:
            return "'ggml' (old version with low tokenizer quality and no mmap support)";
        case LLAMA_V3_FILE_VERSION_GGMF_V1: return "ggmf v1 (old version with no mmap support)";
        case LLAMA_V3_FILE_VERSION_GGJT_V1: return "ggjt v1 (pre #1405)";
        case LLAMA_V3_FILE_VERSION_GGJT_V2: return "ggjt v2 (pre #1508)";
        case LLAMA_V3_FILE_VERSION_GGJT_V3: return "ggjt v3 (latest)";
    }
    return "unknown";
}

// Takes the header's raw word, so it can be called before anyone has checked it: 5 is passed on to
// the name function, 19 is answered here without a cast.
const char* llama_v3_ftype_word_name(uint32_t ftype) {
    // values up to the last enumerator lie inside the enumeration's range,
    // and its name function answers the gaps as it answers these
    if (ftype > LLAMA_V3_FTYPE_MOSTLY_Q6_K) return "unknown, may not work";
    return llama_v3_ftype_name((enum llama_v3_ftype)ftype);
}

// ---------------------------------------------------------------------------
// llama_v3_file_loader

llama_v3_file_loader::llama_v3_file_loader(const char* fname, llama_v3_load_tensors_map& tensors_map)
    : file(fname, "rb") {
    llama_v3_log_info("rozud.evo: loading model from %s\n", fname);
    // The four readers share one file position and each starts where the one before it stopped, so
    // their order is the file's layout. A throw from any of them leaves the constructor, and no
    // half-read loader exists.
    read_magic();
    read_hparams();
    read_vocab();
    read_tensor_metadata(tensors_map);
}

void llama_v3_file_loader::read_magic() {
    const uint32_t magic = file.read_u32();
    // The oldest format has no version word: what follows its magic is already n_vocab, so
    // returning before the next read keeps read_hparams in step.
    if (magic == MAGIC_GGML) {
        file_version = LLAMA_V3_FILE_VERSION_GGML;
        return;
    }
    const uint32_t version = file.read_u32();
    if (magic == MAGIC_GGJT && version >= 1 && version <= 3) {
        // Relies on the three ggjt enumerators following one another: version 3 becomes the first
        // of them plus 2. The order of the enumerators also matters to read_tensor_metadata, which
        // compares with >= to decide on padding.
        file_version = (llama_v3_file_version)(LLAMA_V3_FILE_VERSION_GGJT_V1 + (version - 1));
    } else if (magic == MAGIC_GGMF && version == 1) {
        file_version = LLAMA_V3_FILE_VERSION_GGMF_V1;
    } else {
        throw std::runtime_error(llama_v3_format(
            "unknown (magic, version) combination: %08x, %08x; is this really a GGML file?", magic,
            version));
    }
}

void llama_v3_file_loader::read_hparams() {
    // Seven words in file order; moving one of these lines would shift every later value.
    hparams.n_vocab   = file.read_u32();
    hparams.n_embd    = file.read_u32();
    hparams.n_mult    = file.read_u32();
    hparams.n_head    = file.read_u32();
    hparams.n_layer   = file.read_u32();
    hparams.n_rot     = file.read_u32();
    hparams.ftype     = file.read_u32();
    // The header has no word for key/value heads, so they start equal to n_head, which is a
    // grouped-query factor of 1.
    hparams.n_head_kv = hparams.n_head;
}

void llama_v3_file_loader::read_vocab() {
    // each entry holds at least its length word and its score
    const size_t left = file.left();
    // Dividing the bytes left, rather than multiplying n_vocab, cannot overflow, and it bounds the
    // resize below by the file's real size. A vocabulary of 32000 tokens needs at least 256000
    // bytes here.
    if (hparams.n_vocab > left / 8) {
        throw std::runtime_error(llama_v3_format(
            "n_vocab %u is more than the %zu bytes left in the file can hold (8 or more per token)",
            hparams.n_vocab, left));
    }
    vocab.id_to_token.resize(hparams.n_vocab);
    for (uint32_t i = 0; i < hparams.n_vocab; i++) {
        const uint32_t len = file.read_u32();
        if (len > file.left()) {
            throw std::runtime_error(llama_v3_format(
                "token %u: length %u is more than the %zu bytes left in the file", i, len,
                file.left()));
        }
        std::string word = file.read_string(len);
        float score = 0.0f;
        file.read_raw(&score, sizeof(score));

        // When two ids share a text, the map keeps the later id while id_to_token keeps both
        // entries. The key is copied here, before word is moved into the entry.
        vocab.token_to_id[word] = (llama_v3_vocab::id)i;
        llama_v3_vocab::token_score& entry = vocab.id_to_token[i];
        entry.text  = std::move(word);
        entry.score = score;
    }
}

void llama_v3_file_loader::read_tensor_metadata(llama_v3_load_tensors_map& tensors_map) const {
    // The file stores no count of tensors: records follow one another up to the exact end, so each
    // pass must leave the position on the next record or on the end.
    while (file.tell() < file.size) {
        llama_v3_load_tensor lt;
        const size_t   at       = file.tell();
        const uint32_t n_dims   = file.read_u32();
        const uint32_t name_len = file.read_u32();
        const uint32_t type     = file.read_u32();
        // the extents and the name must be there before anything is sized for them
        if (4 * (uint64_t)n_dims + name_len > file.left()) {
            // The sum is taken in 64 bits because the counts come straight from the file: with
            // 0x40000000 extents, four times the count would wrap to 0 in 32 bits and pass.
            throw std::runtime_error(llama_v3_format(
                "tensor record at offset %zu: %u extents and a %u-byte name run past the end of "
                "the file", at, n_dims, name_len));
        }
        lt.ne.resize(n_dims);
        file.read_raw(lt.ne.data(), sizeof(lt.ne[0]) * n_dims);
        lt.name = file.read_string(name_len);
        // Tested only after the name is read, so that the message can tell which tensor is wrong.
        if (n_dims < 1 || n_dims > 2) {
            throw std::runtime_error(llama_v3_format("rozud.evo: tensor '%s' should not be %u-dimensional",
                                                     lt.name.c_str(), n_dims));
        }
        if (!accepted_type(type)) {
            throw std::runtime_error(llama_v3_format("unrecognized tensor type %u\n", type));
        }
        lt.type = (enum ggml_type)type;
        // a row must be whole blocks: the tensor library refuses anything else
        const int blck = ggml_blck_size(lt.type);
        // Only the row length matters, since blocks never span rows. With Q4_0's blocks of 32, a
        // row of 4096 is 128 blocks, while a row of 100 leaves 4 over and is refused.
        if (lt.ne[0] % blck != 0) {
            throw std::runtime_error(llama_v3_format(
                "tensor '%s': rows of %u elements are not whole %s blocks of %d", lt.name.c_str(),
                lt.ne[0], ggml_type_name(lt.type), blck));
        }

        if (file_version >= LLAMA_V3_FILE_VERSION_GGJT_V1) {
            // The outer remainder turns a full step into none: at position 70 the pad is 32 - 6 =
            // 26, giving 96, and at position 64 it is 32 % 32 = 0.
            const size_t pad = (GGJT_ALIGNMENT - file.tell() % GGJT_ALIGNMENT) % GGJT_ALIGNMENT;
            if (pad > file.left()) {
                throw std::runtime_error(llama_v3_format(
                    "tensor '%s': the file ends inside its padding", lt.name.c_str()));
            }
            file.seek(pad, SEEK_CUR);
        }
        lt.file_off = file.tell();
        lt.size     = llama_v3_calc_tensor_size(lt.ne, lt.type);
        // a mapped tensor must never reach past the file's last page
        if (lt.size > file.size - lt.file_off) {
            throw std::runtime_error(llama_v3_format(
                "tensor '%s': its %zu bytes of data at offset %zu run past the end of the file "
                "(%zu bytes)", lt.name.c_str(), lt.size, lt.file_off, file.size));
        }
        // Steps over the data without reading it; only its offset and size are kept for
        // load_data_for.
        file.seek(lt.file_off + lt.size, SEEK_SET);

        // The index is taken before the push, so it is that of the new entry. A repeated name
        // points to its last record while both stay in the list, which later makes the count in
        // done_getting_tensors differ.
        tensors_map.name_to_idx[lt.name] = tensors_map.tensors.size();
        tensors_map.tensors.push_back(std::move(lt));
    }
}

// ---------------------------------------------------------------------------
// llama_v3_model_loader

llama_v3_model_loader::llama_v3_model_loader(const std::string& fname, bool use_mmap)
    : use_mmap(use_mmap) {
    // Only the index is built here. Tensors are created by get_tensor, and their bytes are placed
    // by load_all_data.
    file_loader.reset(new llama_v3_file_loader(fname.c_str(), tensors_map));
}

// Sizes the arena from the index alone. Backends are not considered, so without mapping the data
// of tensors bound for the GPU is counted too, and the arena figure is an upper bound. A 1000-byte
// tensor adds the overhead plus 1016 bytes to the arena, or with mapping the overhead there and
// 1016 to the mapped size.
void llama_v3_model_loader::calc_sizes(size_t* ctx_size_p, size_t* mmapped_size_p) const {
    *ctx_size_p     = 0;
    *mmapped_size_p = 0;
    for (const llama_v3_load_tensor& lt : tensors_map.tensors) {
        *ctx_size_p += ggml_tensor_overhead();
        // data is 16-byte aligned in the arena
        (use_mmap ? *mmapped_size_p : *ctx_size_p) += lt.size + 16;
    }
}

ggml_tensor* llama_v3_model_loader::get_tensor(const std::string& name,
                                               const std::vector<uint32_t>& ne,
                                               enum ggml_backend_type backend) {
    const auto it = tensors_map.name_to_idx.find(name);
    if (it == tensors_map.name_to_idx.end()) {
        throw std::runtime_error(
            llama_v3_format("rozud.evo: tensor '%s' is missing from model", name.c_str()));
    }
    llama_v3_load_tensor& lt = tensors_map.tensors.at(it->second);
    // The comparison includes the number of dimensions, so {4096} does not match {4096, 1}.
    if (lt.ne != ne) {
        throw std::runtime_error(llama_v3_format(
            "rozud.evo: tensor '%s' has wrong shape; expected %s, got %s", name.c_str(),
            llama_v3_format_tensor_shape(ne).c_str(), llama_v3_format_tensor_shape(lt.ne).c_str()));
    }
    return get_tensor_for(lt, backend);
}

ggml_tensor* llama_v3_model_loader::get_tensor_for(llama_v3_load_tensor& lt,
                                                   enum ggml_backend_type backend) {
    // a tensor whose data goes to the GPU takes no arena bytes
    if (backend != GGML_BACKEND_CPU) ggml_set_no_alloc(ggml_ctx, true);
    // CPU tensors are created under whatever no_alloc setting ggml_ctx carries, so the context
    // must be set beforehand and should start with no_alloc equal to use_mmap.
    ggml_tensor* tensor;
    if (lt.ne.size() == 2) {
        tensor = ggml_new_tensor_2d(ggml_ctx, lt.type, lt.ne.at(0), lt.ne.at(1));
    } else {
        LLAMA_V3_ASSERT(lt.ne.size() == 1);
        tensor = ggml_new_tensor_1d(ggml_ctx, lt.type, lt.ne.at(0));
    }
    ggml_set_name(tensor, lt.name.c_str());
    LLAMA_V3_ASSERT(lt.ggml_tensor == NULL); // the model asks for each name once
    // Puts the setting back for the next tensor. With mapping it stays on, because data will point
    // into the mapped file; without it, CPU tensors get their bytes from the arena.
    if (backend != GGML_BACKEND_CPU) ggml_set_no_alloc(ggml_ctx, use_mmap);
    tensor->backend = backend;
    lt.ggml_tensor  = tensor;
    num_ggml_tensors_created++;
    return tensor;
}

void llama_v3_model_loader::done_getting_tensors() const {
    // A missing name has already thrown in get_tensor, so only extra or repeated records can make
    // the counts differ. Equal counts mean each entry has its tensor, which load_all_data depends
    // on.
    if (num_ggml_tensors_created != tensors_map.tensors.size()) {
        throw std::runtime_error("rozud.evo: file contained more tensors than expected");
    }
}

// Call it after done_getting_tensors has passed: the first loop already reads the backend through
// each entry's tensor pointer.
void llama_v3_model_loader::load_all_data(llama_v3_progress_callback progress_callback,
                                          void* progress_callback_user_data, llama_v3_mlock* lmlock) {
    size_t data_size     = 0;
    size_t prefetch_size = file_loader->file.size;
    for (const llama_v3_load_tensor& lt : tensors_map.tensors) {
        data_size += lt.size;
        // GPU tensors are copied off the mapping once, so their bytes are left out of the
        // prefetch: a 4000 MB file with 3000 MB on the GPU prefetches 1000 MB.
        if (lt.ggml_tensor->backend != GGML_BACKEND_CPU) prefetch_size -= lt.size;
    }

    if (use_mmap) {
        // CPU tensors will point straight into this mapping, so it has to live as long as they are
        // used.
        mapping.reset(new llama_v3_mmap(&file_loader->file, prefetch_size, ggml_is_numa()));
        if (lmlock) lmlock->init(mapping->addr);
    }

    size_t done_size = 0;
    size_t lock_size = 0;
    for (llama_v3_load_tensor& lt : tensors_map.tensors) {
        if (progress_callback) {
            // Reported before each tensor, from the bytes already placed: two tensors of equal
            // size give 0 and then 0.5. The value 1 is not sent from this loop.
            progress_callback((float)done_size * (1.0f / (float)data_size), progress_callback_user_data);
        }
        LLAMA_V3_ASSERT(lt.ggml_tensor); // done_getting_tensors checked the count
        ggml_tensor* tensor = lt.ggml_tensor;

        // A GPU tensor read from the file passes through a block of its own.
        std::unique_ptr<uint8_t, decltype(&free)> staging(nullptr, &free);
        lt.data = (uint8_t*)tensor->data;
        // Without mapping, a CPU tensor already has arena bytes to read into; a null pointer here
        // means a tensor created with allocation off.
        if (!use_mmap && lt.data == nullptr) {
            GGML_ASSERT(lt.ggml_tensor->backend != GGML_BACKEND_CPU);
            const size_t nbytes = ggml_nbytes(tensor);
            // At least one byte is requested because malloc(0) may return null, which would look
            // like a failure. The block is freed at the end of this pass, so at most one tensor is
            // staged at a time and lt.data must not be used for it afterwards.
            staging.reset((uint8_t*)malloc(nbytes > 0 ? nbytes : 1));
            if (!staging) {
                throw std::runtime_error(llama_v3_format(
                    "cannot allocate %zu bytes to stage tensor '%s'", nbytes, lt.name.c_str()));
            }
            lt.data = staging.get();
        }
        load_data_for(lt);

        switch (tensor->backend) {
            case GGML_BACKEND_CPU:
                // With mapping this is what gives the tensor its data; without it, the pointer is
                // the one the tensor already had.
                tensor->data = lt.data;
                if (use_mmap && lmlock) {
                    lock_size += lt.size;
                    lmlock->grow_to(lock_size);
                }
                break;
            case GGML_BACKEND_GPU:
            case GGML_BACKEND_GPU_SPLIT:
                // the upload keeps no pointer to the bytes it was given
                ggml_cuda_transform_tensor(lt.data, tensor);
                break;
            default:
                continue;
        }
        done_size += lt.size;
    }
}

// With mapping nothing is copied: the pointer is the map's start plus the offset recorded in the
// index. Otherwise the caller must first point lt.data at lt.size writable bytes.
void llama_v3_model_loader::load_data_for(llama_v3_load_tensor& lt) const {
    if (use_mmap) {
        lt.data = (uint8_t*)mapping->addr + lt.file_off;
    } else {
        const llama_v3_file& file = file_loader->file;
        file.seek(lt.file_off, SEEK_SET);
        file.read_raw(lt.data, lt.size);
    }
}
