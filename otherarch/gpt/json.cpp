// The flat token-map reader: a scanner for one level of "key": value pairs,
// not a JSON parser.
#include "json.h"

#include "gpt-vocab.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

// The entry for key, its id set from value when that reads as a decimal
// int32 (leading whitespace, a sign, digits, then anything).
void commit(std::map<std::string, int32_t>& result, std::string& key, std::string& value) {
    utreplace(key, "\\u0120", " ");
    utreplace(key, "\\u010a", "\n");
    utreplace(key, "\\\"", "\"");
    int32_t& id = result[key];
    errno       = 0;
    char*      end = nullptr;
    const long v   = strtol(value.c_str(), &end, 10);
    if (end != value.c_str() && errno != ERANGE && v >= INT32_MIN && v <= INT32_MAX) id = (int32_t)v;
    key.clear();
    value.clear();
}

size_t skip_spaces(const std::string& t, size_t p) {
    while (p < t.size() && t[p] == ' ') ++p;
    return p;
}

} // namespace

std::map<std::string, int32_t> json_parse(const std::string& fname) {
    std::ifstream file(fname, std::ios::binary);
    if (!file) {
        fprintf(stderr, "Failed to open %s\n", fname.c_str());
        exit(1);
    }
    const std::string t((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    file.close();

    std::map<std::string, int32_t> result;
    if (t.empty() || t[0] != '{') return result;

    const size_t n = t.size();
    std::string  key, value;
    bool         quoted  = false; // inside a quoted key or value
    bool         has_key = false; // the current pair's key is complete
    for (size_t p = 1; p < n;) {
        const char c = t[p];
        if (!quoted) { // between pairs: only a quote starts something
            if (c == '"') {
                quoted  = true;
                has_key = false;
            }
            ++p;
            continue;
        }
        std::string& text = has_key ? value : key;
        if (c == '\\' && p + 1 < n) { // an escape is kept, and its quote ends nothing
            text.append(t, p, 2);
            p += 2;
        } else if (c != '"') {
            text += c;
            ++p;
        } else if (has_key) { // the end of a quoted value
            commit(result, key, value);
            quoted = false;
            ++p;
        } else { // the end of a key: the colon (not checked), then the value
            has_key = true;
            p       = skip_spaces(t, skip_spaces(t, p + 1) + 1);
            if (p < n && t[p] == '"') {
                ++p;
                continue;
            }
            quoted = false;
            while (p < n && t[p] != ',' && t[p] != '}') value += t[p++];
            // A value the text cuts off enters nothing.
            if (p < n) commit(result, key, value);
            ++p;
        }
    }
    return result;
}
