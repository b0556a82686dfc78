// Shared by the parameter layer's tests: argv built from strings, standard
// output or error of a call captured, the runtime's log captured, the
// front-end run as a child process, and small files and models on disk.
#pragma once

#include "common.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace common_test {

// The model shipped with the sources (SentencePiece-style vocabulary).
inline std::string tiny_model_path() {
    return std::string(HOSTLM_SOURCE_DIR) + "/models/tiny-licenses-f32.gguf";
}

inline std::string golden_path(const std::string& name) {
    return std::string(HOSTLM_SOURCE_DIR) + "/tests/data/common/" + name;
}

inline std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// argv for the parser: argv[0] is the program, then the arguments; the
// strings live as long as the Argv.
class Argv {
public:
    explicit Argv(std::vector<std::string> args) : strings_(std::move(args)) {
        strings_.insert(strings_.begin(), "prog");
        for (auto& s : strings_) pointers_.push_back(&s[0]);
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(strings_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*>       pointers_;
};

// Parses args into a fresh record (the exceptions pass through).
inline gpt_params parse(const std::vector<std::string>& args, bool* result = nullptr) {
    Argv argv(args);
    gpt_params params;
    const bool ok = gpt_params_parse_ex(argv.argc(), argv.argv(), params);
    if (result) *result = ok;
    return params;
}

// What a file descriptor (1 or 2) receives while fn runs.
inline std::string capture_fd(int fd, const std::function<void()>& fn) {
    fflush(nullptr);
    FILE* tmp = tmpfile();
    const int saved = dup(fd);
    dup2(fileno(tmp), fd);
    fn();
    fflush(nullptr);
    dup2(saved, fd);
    close(saved);
    std::string text;
    rewind(tmp);
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), tmp)) > 0) text.append(buf, n);
    fclose(tmp);
    return text;
}

// Collects the runtime's log while it lives.
class LogCapture {
public:
    LogCapture() { llama_log_set(&LogCapture::collect, this); }
    ~LogCapture() { llama_log_set(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text;

private:
    static void collect(llama_log_level, const char* text, void* user_data) {
        static_cast<LogCapture*>(user_data)->text += text;
    }
};

// One run of the front-end.
struct ToolRun {
    int         status = -1; // exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs hostlm-params with args; its standard output and error go to files
// of a scratch folder, so that neither can block the other.
inline ToolRun run_tool(const std::vector<std::string>& args) {
    hostlm_test::TempDir dir;
    const std::string out_path = dir.file("stdout");
    const std::string err_path = dir.file("stderr");

    std::vector<std::string> strings = {HOSTLM_PARAMS_TOOL};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(&s[0]);
    argv.push_back(nullptr);

    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ToolRun run;
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
        run.status = WEXITSTATUS(wstatus);
    }
    run.out = read_text(out_path);
    run.err = read_text(err_path);
    return run;
}

// The front-end's record print-out as field -> value text.
inline std::map<std::string, std::string> record_fields(const std::string& out) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return fields;
}

// The usage text printed for a fresh record.
inline std::string usage_text(const char* program = "prog") {
    std::vector<char*> argv = {const_cast<char*>(program), nullptr};
    return capture_fd(1, [&] { gpt_print_usage(1, argv.data(), gpt_params()); });
}

// A LoRA adapter file without tensor records: applying it changes nothing.
inline void write_empty_adapter(const std::string& path) {
    const uint32_t header[4] = {0x67676c61, 1, 4, 8}; // "ggla", version, r, alpha
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(header), sizeof(header));
}

} // namespace common_test
