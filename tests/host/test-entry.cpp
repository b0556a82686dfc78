// The entry points' own behaviour: bounded copies of the output text, stream
// pointers that stay valid while the queue grows, the pending-output copy,
// abort, and requests before any model is loaded.
#include "host-fixture.h"


#include <cstring>
#include <memory>

namespace {

TEST(Entry, OutputTextIsBoundedAndTerminated) {
    std::unique_ptr<generation_outputs> out(new generation_outputs);
    memset(out->text, 'x', sizeof out->text);
    const std::string long_text(30000, 'a');
    driver::copy_text(out->text, sizeof out->text, long_text);
    EXPECT_EQ(strlen(out->text), 24575u);
    EXPECT_EQ(out->text[24575], '\0');

    driver::copy_text(out->text, sizeof out->text, "short %s %n text");
    EXPECT_STREQ(out->text, "short %s %n text") << "copied as text, never as a format";

    char one[1] = {'x'};
    driver::copy_text(one, 1, "abc");
    EXPECT_EQ(one[0], '\0');
}

TEST(Entry, StreamPointersStayValidWhileTheQueueGrows) {
    {
        std::lock_guard<std::mutex> lock(driver::output_mutex);
        generated_tokens.clear();
        generated_tokens.push_back("tok");
    }
    const char* first = new_token(0);
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 2000; ++i) {
        std::lock_guard<std::mutex> lock(driver::output_mutex);
        generated_tokens.push_back("t" + std::to_string(i));
    }
    EXPECT_EQ(get_stream_count(), 2001);
    EXPECT_EQ(new_token(0), first);
    EXPECT_STREQ(first, "tok");
    EXPECT_STREQ(new_token(2000), "t1999");
    EXPECT_EQ(new_token(2001), nullptr);
    EXPECT_EQ(new_token(-1), nullptr);
}

TEST(Entry, PendingOutputIsTheWholeText) {
    {
        std::lock_guard<std::mutex> lock(driver::output_mutex);
        driver::concat_output = std::string(30000, 'b');
    }
    EXPECT_EQ(strlen(get_pending_output()), 30000u);
}

TEST(Entry, AbortBeforeAnyRequest) {
    EXPECT_TRUE(abort_generate());
    EXPECT_EQ(driver::remaining_tokens.load(), 0);
    EXPECT_EQ(driver::stopper_unused_tokens.load(), 0);
}

TEST(Entry, AbortMovesTheBudget) {
    driver::remaining_tokens      = 7;
    driver::stopper_unused_tokens = 0;
    EXPECT_TRUE(abort_generate());
    EXPECT_EQ(driver::remaining_tokens.load(), 0);
    EXPECT_EQ(driver::stopper_unused_tokens.load(), 7);

    // The budget is spent: a second abort (or the request's own stop) must
    // not count it as 0 unused, nor count the pass under way (-1) as unused.
    for (int32_t left : {0, -1}) {
        driver::remaining_tokens = left;
        EXPECT_TRUE(abort_generate());
        EXPECT_EQ(driver::stopper_unused_tokens.load(), 7) << "left " << left;
    }
}

TEST(Entry, RequestBeforeAnyLoad) {
    // Each budget once: with 1 token the request used to answer status 1
    // with a phantom token of the empty vocabulary.
    for (int budget : {1, 4}) {
        SCOPED_TRACE(budget);
        generation_inputs in{};
        in.prompt             = nullptr; // null texts are empty texts
        in.max_context_length = 512;
        in.max_new_tokens     = budget;
        in.stream             = true;
        std::unique_ptr<generation_outputs> out(new generation_outputs);
        out->status = 7;
        host_test::Capture cap(true);
        const generation_outputs result = generate(in, out.get());
        cap.finish();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(out->status, 0);
        EXPECT_STREQ(out->text, "");
        EXPECT_EQ(get_stream_count(), 0);
        EXPECT_EQ(get_last_token_count(), 0);
        EXPECT_TRUE(has_finished());
        EXPECT_EQ(get_last_stop_reason(), STOP_REASON_OUT_OF_TOKENS);
        EXPECT_EQ(cap.out(), "\nNo model is loaded: a request needs a successful load_model first.\n");
        EXPECT_EQ(cap.err(), "");
    }

    host_test::Capture quiet(true);
    generation_inputs in{};
    const generation_outputs again = generate(in, nullptr);
    quiet.finish();
    EXPECT_EQ(again.status, 0) << "no output record: answered all the same";
}

TEST(Entry, NullTextsAreEmpty) {
    EXPECT_EQ(driver::text_of(nullptr), "");
    EXPECT_EQ(driver::text_of("x"), "x");
}

} // namespace
