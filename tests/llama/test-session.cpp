// Session files: the layout of a saved file, save then load into a fresh
// context (tokens, cells and next logits), and the table of files that are
// refused with their messages, leaving the context unchanged.
#include "state-fixture.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

using context_test::ContextPtr;
using context_test::new_context;
using context_test::small_params;
using hostlm_test::TempDir;
using llama_test::LogCapture;
using model_test::ModelPtr;
using state_test::blob_of;
using state_test::cells_of;
using state_test::decode_at;
using state_test::next_logits;
using state_test::prompt;

namespace {

// A path that can't be opened gives an empty vector, since the iterator of a failed stream already
// equals the end iterator.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the bytes are flushed before a load
// opens the file. Opening truncates, so a shorter edit keeps no tail of the file written there
// before.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

// After a refusal `tokens` still has its full capacity; after a success it is cut to the count the
// loader reported. `log` is the joined text of `messages`, which also keep their levels.
struct LoadResult {
    bool ok;
    std::vector<llama_token> tokens;
    std::string log;
    std::vector<std::pair<llama_log_level, std::string>> messages;
};

LoadResult load_session(llama_context* ctx, const std::string& path, size_t capacity) {
    LoadResult r;
    // Both start values are marks: a slot the loader skips stays -7, and a count it doesn't set
    // stays 12345, so either would break the comparison with the prompt.
    r.tokens.assign(capacity, -7);
    size_t n = 12345;
    LogCapture log;
    r.ok = llama_load_session_file(ctx, path.c_str(), r.tokens.data(), capacity, &n);
    if (r.ok) r.tokens.resize(n);
    r.log      = log.all();
    r.messages = log.messages;
    return r;
}

// Prefix of the messages expected from the checks on content. Failures to open or read start with
// "error loading session file:" instead.
const char* const kF = "llama_load_session_file_internal";

// The order of the members matters: the constructor writes the model file into `dir`, so `dir`
// must be built before `model`. Tests declare their contexts after the fixture, so these are
// destroyed before the model they use.
struct Fixture {
    TempDir  dir;
    ModelPtr model;
    Fixture() : model(context_test::load_model(llama_test::write_model(dir, state_test::model_spec()))) {}

    ContextPtr context(uint32_t n_ctx = 64) { return new_context(model.get(), small_params(n_ctx)); }

    // A file saved from a context that decoded the prompt.
    std::string saved(const std::string& name, llama_context* from) {
        // The stored tokens are the prompt's, whatever `from` has decoded. The check is an EXPECT
        // because a fatal ASSERT can't be used in a function that returns a value.
        const std::string path = dir.file(name);
        LogCapture quiet;
        EXPECT_TRUE(llama_save_session_file(from, path.c_str(), prompt().data(), prompt().size()));
        return path;
    }
};

} // namespace

// The file: magic, version, the model's 68-byte record, the tokens, then
// exactly the state blob of the context.
TEST(Session, FileLayout) {
    Fixture f;
    ContextPtr a = f.context();
    ASSERT_TRUE(decode_at(a.get(), prompt(), 0));
    const std::string path = f.saved("s.bin", a.get());
    const std::vector<uint8_t> file = read_file(path);
    const std::vector<uint8_t> blob = blob_of(a.get());
    const size_t n = prompt().size();

    // The fixed part is 4 (magic) + 4 (version) + 68 (record) + 4 (token count) = 80 bytes. With
    // the prompt's 10 tokens the state starts at 120. A wrong size must stop the test here, as the
    // comparisons below index up to the end.
    ASSERT_EQ(file.size(), 80 + 4 * n + blob.size());
    // The magic is stored low byte first: 6e 73 67 67.
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "nsgg"); // 0x6767736e
    EXPECT_EQ(state_test::blob_value<uint32_t>(file, 4), 2u);
    const auto hparams = llama_hparams_bytes(f.model->hparams);
    EXPECT_EQ(memcmp(file.data() + 8, hparams.data(), 68), 0);
    EXPECT_EQ(state_test::blob_value<uint32_t>(file, 76), (uint32_t)n);
    EXPECT_EQ(memcmp(file.data() + 80, prompt().data(), 4 * n), 0);
    EXPECT_EQ(memcmp(file.data() + 80 + 4 * n, blob.data(), blob.size()), 0);

    // no tokens: the state starts at 80
    LogCapture quiet;
    // This overwrites the same path, so the size below also shows that the old token bytes are
    // gone. `blob` still applies because nothing was decoded since it was taken.
    ASSERT_TRUE(llama_save_session_file(a.get(), path.c_str(), nullptr, 0));
    const std::vector<uint8_t> empty = read_file(path);
    EXPECT_EQ(state_test::blob_value<uint32_t>(empty, 76), 0u);
    EXPECT_EQ(empty.size(), 80 + blob.size());
}

// Save, then load into a new context of the same model and settings.
TEST(Session, RoundTrip) {
    Fixture f;
    ContextPtr a = f.context();
    ASSERT_TRUE(decode_at(a.get(), prompt(), 0));
    const std::string path = f.saved("s.bin", a.get());

    ContextPtr b = f.context();
    const LoadResult r = load_session(b.get(), path, prompt().size()); // capacity equal to the count
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_EQ(r.tokens, prompt());
    EXPECT_EQ(r.log, "");
    EXPECT_EQ(cells_of(b.get()), cells_of(a.get()));
    EXPECT_TRUE(b->logits == a->logits);
    EXPECT_TRUE(b->rng == a->rng);
    // Keep this last: decoding token 42 at position 10, just after the prompt's 0 to 9, changes
    // both contexts.
    EXPECT_TRUE(next_logits(a.get(), 42, 10) == next_logits(b.get(), 42, 10));
}

// Files that are refused: false with one logged message, the context left
// as it was.
TEST(Session, RefusalTable) {
    Fixture f;
    ContextPtr a = f.context();
    ASSERT_TRUE(decode_at(a.get(), prompt(), 0));
    const std::string good_path = f.saved("good.bin", a.get());
    const std::vector<uint8_t> good = read_file(good_path);
    // The same prompt in a cache of 32 cells instead of 64: a well-formed file whose state doesn't
    // fit `b`.
    ContextPtr other = f.context(32);
    ASSERT_TRUE(decode_at(other.get(), prompt(), 0));
    const std::vector<uint8_t> from_other = read_file(f.saved("other.bin", other.get()));

    using Edit = std::function<void(std::vector<uint8_t>&)>;
    // The inner lambda copies `at` and `delta`, as it runs after this call has returned.
    auto add_f32 = [](size_t at, float delta) {
        return [=](std::vector<uint8_t>& b) {
            state_test::set_blob_value(b, at, state_test::blob_value<float>(b, at) + delta);
        };
    };
    const size_t state_at = 80 + 4 * prompt().size();
    // `want` is the start of the expected log, so a row can stop before numbers that depend on the
    // cache size. Cutting to 6 bytes ends inside the version; cutting to 90 leaves 10 of the 40
    // token bytes.
    struct Row {
        const char*     why;
        Edit            edit;
        std::string     want;
        llama_log_level level;
        size_t          capacity = 64;
    } rows[] = {
        // a legacy session file: the same magic, version 1
        {"version 1", [](std::vector<uint8_t>& b) { b[4] = 1; },
         std::string(kF) + " : unknown (magic, version) for session file: 6767736e, 00000001\n", LLAMA_LOG_LEVEL_ERROR},
        {"other magic", [](std::vector<uint8_t>& b) { b[0] = 'x'; },
         std::string(kF) + " : unknown (magic, version) for session file: 67677378, 00000002\n", LLAMA_LOG_LEVEL_ERROR},
        {"cut in the header", [](std::vector<uint8_t>& b) { b.resize(6); },
         "error loading session file: unexpectedly reached end of file\n", LLAMA_LOG_LEVEL_ERROR},
        {"cut in the tokens", [](std::vector<uint8_t>& b) { b.resize(90); },
         "error loading session file: unexpectedly reached end of file\n", LLAMA_LOG_LEVEL_ERROR},
        {"norm epsilon 1e-6 away", add_f32(8 + 36, 1e-6f),
         std::string(kF) + " : model hparams didn't match from session file!\n", LLAMA_LOG_LEVEL_INFO},
        {"other layer count", [](std::vector<uint8_t>& b) { b[8 + 24] = 3; },
         std::string(kF) + " : model hparams didn't match from session file!\n", LLAMA_LOG_LEVEL_INFO},
        {"more tokens than room", [](std::vector<uint8_t>&) {},
         std::string(kF) + " : token count in session file exceeded capacity! 10 > 9\n", LLAMA_LOG_LEVEL_ERROR, 9},
        {"bytes after the state", [](std::vector<uint8_t>& b) { b.resize(b.size() + 40000, 0); },
         "", LLAMA_LOG_LEVEL_ERROR},
        {"no state at all", [&](std::vector<uint8_t>& b) { b.resize(state_at); },
         std::string(kF) + " : the state in session file does not fit: the state ends inside the generator size (after 0 bytes)\n",
         LLAMA_LOG_LEVEL_ERROR},
        {"a context of another size", [&](std::vector<uint8_t>& b) { b = from_other; },
         std::string(kF) + " : the state in session file does not fit: cache buffer of ", LLAMA_LOG_LEVEL_ERROR},
    };

    // `b` holds tokens of its own, so a load that wrote any part of the saved state would show in
    // its blob. One context serves all rows because no refusal may change it.
    ContextPtr b = f.context();
    ASSERT_TRUE(decode_at(b.get(), {7, 8, 9}, 0));
    const std::vector<uint8_t> b_before = blob_of(b.get());
    // The expected limit is that of `a`, with ten cells in use, not that of `b` with three. At 4
    // bytes per sequence id the two differ by 28.
    const size_t max_after = llama_get_state_size(a.get());
    for (Row& r : rows) {
        SCOPED_TRACE(r.why);
        std::vector<uint8_t> bytes = good;
        r.edit(bytes);
        // This text needs the size after the edit, so it is filled in here. It must be set before
        // the prefix check, which an empty `want` would always pass.
        if (std::string(r.why) == "bytes after the state") {
            r.want = format("%s : the state size in session file is too big! max %zu, got %zu\n", kF,
                            max_after, bytes.size() - state_at);
        }
        const std::string path = f.dir.file("edited.bin");
        write_file(path, bytes);
        const LoadResult res = load_session(b.get(), path, r.capacity);
        EXPECT_FALSE(res.ok);
        // Fatal, because the next line reads the first message.
        ASSERT_EQ(res.messages.size(), 1u) << res.log;
        EXPECT_EQ(res.messages[0].first, r.level);
        EXPECT_EQ(res.log.rfind(r.want, 0), 0u) << res.log;
        EXPECT_TRUE(blob_of(b.get()) == b_before);
    }

    const LoadResult missing = load_session(b.get(), f.dir.file("none.bin"), 64);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.log, "error loading session file: failed to open " + f.dir.file("none.bin") +
                               ": No such file or directory\n");
}

// Fields that are not compared: the ALiBi bias, the clamp and the scaling
// type may differ.
TEST(Session, UncomparedFieldsMayDiffer) {
    Fixture f;
    ContextPtr a = f.context();
    ASSERT_TRUE(decode_at(a.get(), prompt(), 0));
    const std::vector<uint8_t> good = read_file(f.saved("good.bin", a.get()));
    // Offsets count from the record's start at byte 8. For the two floats, +3 picks the high byte,
    // which holds the sign and most of the exponent: 0x41 puts the value between 8 and 32, 0x3f
    // between 0.5 and 2.
    struct Row {
        const char* why;
        size_t      at;
        uint8_t     byte;
    } rows[] = {
        {"ALiBi bias", 8 + 64 + 3, 0x41},
        {"clamp", 8 + 60 + 3, 0x3f},
        {"scaling type", 8 + 56, 0x02},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        std::vector<uint8_t> bytes = good;
        bytes[r.at] = r.byte;
        // Guards against a byte that already had this value, which would make the row test an
        // unedited file.
        ASSERT_NE(bytes, good);
        write_file(f.dir.file("edited.bin"), bytes);
        // A new context per row, since a successful load replaces the state.
        ContextPtr b = f.context();
        const LoadResult res = load_session(b.get(), f.dir.file("edited.bin"), 64);
        EXPECT_TRUE(res.ok) << res.log;
        EXPECT_EQ(res.tokens, prompt());
    }
}

// A file that cannot be written: false with the reason, nothing thrown.
TEST(Session, SaveFailure) {
    Fixture f;
    ContextPtr a = f.context();
    // The directory `missing` is never created, so the open itself fails.
    const std::string path = f.dir.file("missing/s.bin");
    LogCapture log;
    EXPECT_FALSE(llama_save_session_file(a.get(), path.c_str(), prompt().data(), prompt().size()));
    EXPECT_EQ(log.all(), "error saving session file: failed to open " + path + ": No such file or directory\n");
    // On Linux this device opens normally and fails on writing, which reaches the write error
    // path. Systems without it skip this part.
    if (std::filesystem::exists("/dev/full")) {
        // `all()` joins everything captured so far, so the message of the first failure has to go.
        log.messages.clear();
        EXPECT_FALSE(llama_save_session_file(a.get(), "/dev/full", prompt().data(), prompt().size()));
        EXPECT_EQ(log.all(), "error saving session file: write error: No space left on device\n");
    }
}
