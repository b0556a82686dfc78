// Vocabulary sources: the byte-level map, readers of the shipped LLaMA-2
// and GPT-2 vocabularies (read once per process), legacy piece texts and
// the RWKV vocabulary file writers.
#include "vocab-sources.h"
#include "writer-impl.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mkmodel {

namespace {

bool printable(uint32_t b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174; }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One code point of UTF-8 text at pos (advanced past it); bytes that start no
// valid sequence come back as themselves.
uint32_t next_cp(const std::string& s, size_t& pos) {
    const unsigned char c = (unsigned char)s[pos];
    const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the string is treated like a stray byte, which keeps the
    // reads below inside s.
    if (len == 1 || pos + (size_t)len > s.size()) {
        ++pos;
        return c;
    }
    // The mask strips the length marker from the lead byte: for C4 A0, len is 2, the mask 0x1F
    // leaves 4, and 4 << 6 \| 0x20 gives 0x120.
    uint32_t cp = c & (0x7F >> len);
    for (int i = 1; i < len; ++i) cp = (cp << 6) | ((unsigned char)s[pos + (size_t)i] & 0x3F);
    pos += (size_t)len;
    return cp;
}

void write_lines(const std::string& path, const std::vector<std::string>& lines, size_t first,
                 bool final_newline) {
    std::string out;
    for (size_t i = first; i < lines.size(); ++i) {
        out += lines[i];
        // Newlines go between lines, and after the last one only on request. If first is at or
        // past the end, the file comes out empty.
        if (i + 1 < lines.size() || final_newline) out += '\n';
    }
    std::ofstream f(path, std::ios::binary);
    if (!f.write(out.data(), (std::streamsize)out.size())) fail("cannot write " + path);
}

// A small scanner for one flat object of string keys and integer values, not a general JSON
// parser. Each turn finds a quote, unescapes the key up to its closing quote, then reads the
// number after the colon.
std::vector<std::string> read_encoder() {
    const std::string json = read_file(vocab_dir() + "/gpt2/encoder.json");
    std::vector<std::string> tokens;
    size_t pos = json.find('{');
    if (pos == std::string::npos) fail("encoder.json: no object");
    ++pos;
    for (;;) {
        pos = json.find('"', pos);
        if (pos == std::string::npos) break;
        std::string key;
        for (++pos; pos < json.size() && json[pos] != '"'; ++pos) {
            if (json[pos] != '\\') {
                key += json[pos];
                continue;
            }
            const char c = json[++pos];
            if (c == 'u') {
                uint32_t cp = (uint32_t)std::stoul(json.substr(pos + 1, 4), nullptr, 16);
                // Leaves pos on the last hex digit, since the loop's own ++pos steps past it.
                pos += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && json.compare(pos + 1, 2, "\\u") == 0) {
                    const uint32_t lo = (uint32_t)std::stoul(json.substr(pos + 3, 4), nullptr, 16);
                    // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400
                    // + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    pos += 6;
                }
                key += utf8(cp);
            } else {
                // Escapes without a special meaning, such as the quote, backslash and slash, yield
                // the character itself.
                key += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 'b' ? '\b'
                     : c == 'f' ? '\f' : c;
            }
        }
        // pos is on the closing quote here, so a colon inside the key cannot be mistaken for the
        // separator.
        pos = json.find(':', pos);
        if (pos == std::string::npos) fail("encoder.json: a key without a value");
        char* end = nullptr;
        const long id = strtol(json.c_str() + pos + 1, &end, 10);
        pos = (size_t)(end - json.c_str());
        if (id < 0 || id > 1000000) fail("encoder.json: id out of range");
        // Keys may come in any order because the id picks the slot. Ids that never appear below
        // the highest one stay empty strings, and a repeated id keeps its last key.
        if ((size_t)id >= tokens.size()) tokens.resize((size_t)id + 1);
        tokens[(size_t)id] = key;
    }
    return tokens;
}

} // namespace

std::string utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += (char)cp;
    } else if (cp < 0x800) {
        s += (char)(0xC0 | (cp >> 6));
        s += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += (char)(0xE0 | (cp >> 12));
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    } else {
        s += (char)(0xF0 | (cp >> 18));
        s += (char)(0x80 | ((cp >> 12) & 0x3F));
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    }
    return s;
}

uint32_t byte_level_char(uint8_t b) {
    if (printable(b)) return b;
    uint32_t n = 0;
    for (uint32_t x = 0; x < b; ++x) n += !printable(x);
    return 256 + n;
}

std::vector<uint32_t> byte_level_order() {
    std::vector<uint32_t> cps;
    for (uint32_t b = 0; b < 256; ++b) {
        if (printable(b)) cps.push_back(b);
    }
    for (uint32_t b = 0; b < 256; ++b) {
        if (!printable(b)) cps.push_back(byte_level_char((uint8_t)b));
    }
    return cps;
}

std::string byte_level_encode(const std::string& bytes) {
    std::string out;
    for (unsigned char b : bytes) out += utf8(byte_level_char(b));
    return out;
}

std::string byte_level_decode(const std::string& text) {
    static const std::vector<int> byte_of = [] {
        // The inverse of byte_level_char, built once. Its highest character is 323, so 512 slots
        // hold them all, and -1 marks code points that stand for no byte.
        std::vector<int> v(512, -1);
        for (uint32_t b = 0; b < 256; ++b) v[byte_level_char((uint8_t)b)] = (int)b;
        return v;
    }();
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        const size_t   start = pos;
        const uint32_t cp    = next_cp(text, pos);
        if (cp < byte_of.size() && byte_of[cp] >= 0) {
            out += (char)byte_of[cp];
        } else {
            // Copies the original bytes rather than re-encoding cp. A literal space takes this
            // path, since the map writes spaces as U+0120.
            out += text.substr(start, pos - start);
        }
    }
    return out;
}

std::string vocab_dir() { return std::string(HOSTLM_SOURCE_DIR) + "/tests/data/vocab"; }

const std::vector<std::string>& gpt2_encoder() {
    // Read on the first call; the returned reference stays valid until the program's static
    // objects are destroyed.
    static const std::vector<std::string> tokens = read_encoder();
    return tokens;
}

const std::vector<std::string>& gpt2_merges() {
    static const std::vector<std::string> merges = [] {
        std::istringstream       in(read_file(vocab_dir() + "/gpt2/vocab.bpe"));
        std::vector<std::string> m;
        std::string              line;
        while (std::getline(in, line)) {
            // Only the version header and blank lines are dropped, so merges that merely begin
            // with '#' survive. File order is kept.
            if (line.rfind("#version", 0) == 0 || line.empty()) continue;
            m.push_back(line);
        }
        return m;
    }();
    return merges;
}

const Pieces& llama2_pieces() {
    static const Pieces pieces = [] {
        // id, piece (\t \n \r \\ escaped), score, type; a header line first
        Pieces             p;
        std::istringstream in(read_file(vocab_dir() + "/llama2/vocab.tsv"));
        std::string        line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            const size_t t1 = line.find('\t');
            // The last two fields are located from the end of the line and the id from its start;
            // whatever lies between is the piece.
            const size_t t3 = line.rfind('\t');
            const size_t t2 = t3 == std::string::npos ? t3 : line.rfind('\t', t3 - 1);
            // With fewer than three tabs, t2 is missing or falls on t1 or before it, so blank
            // lines fail here too.
            if (t1 == std::string::npos || t2 == std::string::npos || t2 <= t1) {
                fail("vocab.tsv: a line without four fields");
            }
            const std::string escaped = line.substr(t1 + 1, t2 - t1 - 1);
            std::string       piece;
            for (size_t i = 0; i < escaped.size(); i++) {
                // One pass from left to right, so an escaped backslash followed by 'n' stays those
                // two characters. A lone backslash at the end is kept.
                if (escaped[i] == '\\' && i + 1 < escaped.size()) {
                    const char c = escaped[++i];
                    piece += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
                } else {
                    piece += escaped[i];
                }
            }
            // Ids must run from 0 without gaps, because a piece's index in the three parallel
            // vectors serves as its id.
            if ((size_t)std::stoi(line.substr(0, t1)) != p.tokens.size()) fail("vocab.tsv: ids out of order");
            p.tokens.push_back(piece);
            p.scores.push_back(std::stof(line.substr(t2 + 1, t3 - t2 - 1)));
            p.types.push_back(std::stoi(line.substr(t3 + 1)));
        }
        return p;
    }();
    return pieces;
}

std::string legacy_piece(const std::string& piece) {
    unsigned int b = 0;
    char         tail = 0;
    // The size test rules out trailing text and the '>' test a malformed ending: "<0x0A>" gives
    // the single byte 10. Six-byte pieces of ordinary text fail the scan and go on to the marker
    // replacement.
    if (piece.size() == 6 && sscanf(piece.c_str(), "<0x%2X%c", &b, &tail) == 2 && tail == '>') {
        return std::string(1, (char)b);
    }
    static const std::string marker = utf8(0x2581);
    std::string out;
    for (size_t i = 0; i < piece.size();) {
        if (piece.compare(i, marker.size(), marker) == 0) {
            out += ' ';
            i += marker.size();
        } else {
            out += piece[i++];
        }
    }
    return out;
}

std::vector<std::string> gpt_vocab_texts(uint32_t count) {
    const std::vector<std::string>& enc = gpt2_encoder();
    std::vector<std::string> texts;
    texts.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        // The first padding id gets number 1: with 50,257 encoder entries, id 50,257 becomes
        // "<\|extratoken_1\|>".
        texts.push_back(i < enc.size() ? byte_level_decode(enc[i])
                                       : "<|extratoken_" + std::to_string(i - enc.size() + 1) + "|>");
    }
    return texts;
}

void write_rwkv_vocab(const std::string& path, const std::vector<std::string>& tokens, bool final_newline) {
    std::vector<std::string> lines;
    lines.reserve(tokens.size());
    // The byte-level map turns a newline byte into U+010A, so no token can break the
    // one-token-per-line layout.
    for (const std::string& t : tokens) lines.push_back(byte_level_encode(t));
    write_lines(path, lines, 0, final_newline);
}

void write_rwkv_world_vocab(const std::string& path, const std::vector<std::string>& tokens,
                            bool final_newline) {
    static const char hex[] = "0123456789abcdef";
    std::vector<std::string> lines;
    lines.reserve(tokens.size());
    for (const std::string& t : tokens) {
        std::string line;
        // The bytes must be unsigned: a negative char would give b >> 4 a negative index into hex.
        // A newline byte comes out as "0a".
        for (unsigned char b : t) {
            line += hex[b >> 4];
            line += hex[b & 15];
        }
        lines.push_back(line);
    }
    // Index 0 is still converted above and skipped only here, so line positions keep matching
    // token indices.
    write_lines(path, lines, 1, final_newline);
}

} // namespace mkmodel
