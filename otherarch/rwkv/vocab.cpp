// The two RWKV vocabulary files beside the host program: "rwkv_vocab.embd",
// each byte of a token written as its byte-level text, and
// "rwkv_world_vocab.embd", each token as hexadecimal bytes. Both append to
// the process-wide list rwkv_vocab, a token's id being its position.
#include "rwkv-impl.h"

#include "host/host-impl.h"  // executable_path
#include "llama/names.h"     // special

#include <fstream>

std::vector<std::string> rwkv_vocab;

namespace {

// special's texts back to their bytes: the byte of a text of one or two
// bytes, -1 where no entry has that text.
struct byte_texts {
    int16_t one[256];
    int16_t two[65536];

    byte_texts() {
        for (int16_t& b : one) b = -1;
        for (int16_t& b : two) b = -1;
        for (int b = 0; b < 256 && b < (int)special.size(); ++b) {
            const std::string& t = special[b];
            if (t.size() == 1) one[(uint8_t)t[0]] = (int16_t)b;
            if (t.size() == 2) two[(uint8_t)t[0] << 8 | (uint8_t)t[1]] = (int16_t)b;
        }
    }
};

// One pass from the left, the longer text first; bytes that start no text
// stay as they are. (Replacing each byte's text over the whole line in turn
// would decode the bytes an earlier replacement produced.)
std::string decode_plain(const std::string& line) {
    static const byte_texts table;
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size();) {
        const uint8_t c = (uint8_t)line[i];
        if (i + 1 < line.size()) {
            const int16_t b = table.two[c << 8 | (uint8_t)line[i + 1]];
            if (b >= 0) {
                out += (char)b;
                i += 2;
                continue;
            }
        }
        out += table.one[c] >= 0 ? (char)table.one[c] : (char)c;
        i += 1;
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits a byte from the start, a last single digit alone; false when a
// character is no hexadecimal digit.
bool decode_hex(const std::string& line, std::string& out) {
    out.clear();
    for (size_t i = 0; i < line.size(); i += 2) {
        int value = 0;
        for (size_t j = i; j < line.size() && j < i + 2; ++j) {
            const int d = hex_digit(line[j]);
            if (d < 0) return false;
            value = value * 16 + d;
        }
        out += (char)(value & 0xFF);
    }
    return true;
}

// Opens a vocabulary file, saying which; false (and why) when it cannot.
bool open_vocab(std::ifstream& file, const std::string& path, const char* what) {
    printf("\nReading %sfrom %s", what, path.c_str());
    file.open(path);
    if (!file) {
        printf("\nUnable to open RWKV %sfile", what); // a line of its own, after the path
        return false;
    }
    return true;
}

} // namespace

std::string rwkv_vocab_path() { return executable_path + "rwkv_vocab.embd"; }
std::string rwkv_world_vocab_path() { return executable_path + "rwkv_world_vocab.embd"; }

void read_rwkv_vocab() {
    std::ifstream file;
    if (!open_vocab(file, rwkv_vocab_path(), "vocab ")) return;
    std::string line;
    while (file.good()) {
        std::getline(file, line);
        rwkv_vocab.push_back(decode_plain(line));
    }
}

void read_rwkv_world_vocab() {
    const std::string path = rwkv_world_vocab_path();
    std::ifstream     file;
    if (!open_vocab(file, path, "world vocab ")) return;
    rwkv_vocab.push_back("<<UNUSED_TOKEN>>");
    std::string line, token;
    size_t      number = 0;
    while (file.good()) {
        std::getline(file, line);
        ++number;
        if (!decode_hex(line, token)) {
            // its id keeps an empty text, so that the ids after it stay right
            fprintf(stderr, "\nread_rwkv_world_vocab: line %zu of %s is not hexadecimal bytes; skipped\n", number,
                    path.c_str());
            token.clear();
        }
        rwkv_vocab.push_back(token);
    }
}
