// Requests and loads from several host threads on the shipped model: two
// requests at once are served one after the other, each as if alone; a load
// waits for the running request and a token count for a load; a poller that
// sees a request running never meets the previous request's queue; a failed
// load leaves no model to run.
#include "generate-fixture.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace {

using host_test::Capture;

class GenerateThreads : public host_test::GenerateTest {
protected:
    void SetUp() override {
        GenerateTest::SetUp();
        ASSERT_TRUE(load(host_test::tiny_model_path()));
    }

    // The request's text when generate runs it on this thread.
    static std::string alone(const generation_inputs& g) {
        std::unique_ptr<generation_outputs> out(new generation_outputs);
        Capture quiet(true);
        generate(g, out.get());
        return out->text;
    }
};

struct Answer {
    int32_t     status = -1;
    std::string text;
};

// Runs a request on a thread of its own; the caller captures the output.
class RequestThread {
public:
    explicit RequestThread(const generation_inputs& g) : out_(new generation_outputs) {
        thread_ = std::thread([this, g] {
            const generation_outputs& r = generate(g, out_.get());
            answer_.status              = r.status;
            answer_.text                = out_->text;
        });
    }
    ~RequestThread() {
        if (thread_.joinable()) thread_.join();
    }
    const Answer& join() {
        thread_.join();
        return answer_;
    }

private:
    std::unique_ptr<generation_outputs> out_;
    Answer                              answer_;
    std::thread                         thread_;
};

TEST_F(GenerateThreads, ConcurrentRequestsAreServedOneAtATime) {
    // A greedy request and a sampled one, so that neither result could come
    // out right from the other's state, logits or generator.
    generation_inputs a = greedy("You may", 24);
    generation_inputs b = greedy("The Library", 20);
    b.seed              = 5;
    b.temperature       = 0.9f;
    b.top_k             = 20;
    const std::string alone_a = alone(a);
    const std::string alone_b = alone(b);
    ASSERT_NE(alone_a, alone_b);

    Capture quiet(true);
    for (int round = 0; round < 20; ++round) {
        RequestThread first(a), second(b);
        const Answer ra = first.join();
        const Answer rb = second.join();
        EXPECT_EQ(ra.status, 1) << "round " << round;
        EXPECT_EQ(rb.status, 1) << "round " << round;
        EXPECT_EQ(ra.text, alone_a) << "round " << round;
        EXPECT_EQ(rb.text, alone_b) << "round " << round;
    }
}

TEST_F(GenerateThreads, LoadWaitsForTheRunningRequest) {
    const generation_inputs g        = greedy("You may", 100);
    const std::string       expected = alone(g);

    clear_request_state();
    Capture       quiet(true);
    RequestThread request(g);
    while (get_stream_count() < 1 && !has_finished()) std::this_thread::yield();
    load_model_inputs in = host_test::load_inputs(host_test::tiny_model_path());
    in.debug_mode        = -1;
    ASSERT_TRUE(load_model(in));
    EXPECT_TRUE(has_finished()) << "load_model returned while the request still ran";
    const Answer r = request.join();
    quiet.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.text, expected) << "the request finished on the model it started with";
    EXPECT_EQ(alone(g), expected) << "and the new load serves the next one";
}

TEST_F(GenerateThreads, TokenCountWaitsForALoad) {
    const char*   text     = "You may copy and distribute";
    const int32_t expected = token_count(text);
    ASSERT_GT(expected, 1);

    std::atomic<bool>    done{false};
    std::vector<int32_t> other; // counts taken from a model half loaded
    std::thread          counter([&] {
        while (!done) {
            const int32_t n = token_count(text);
            if (n != expected) other.push_back(n);
        }
    });
    load_model_inputs in = host_test::load_inputs(host_test::tiny_model_path());
    in.debug_mode        = -1;
    {
        Capture quiet(true);
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(load_model(in));
    }
    done = true;
    counter.join();
    ASSERT_TRUE(other.empty()) << other.size() << " counts differ, the first " << other[0];
}

TEST_F(GenerateThreads, PollerNeverSeesThePreviousQueue) {
    generation_inputs g = greedy("You may", 4);
    alone(g);
    ASSERT_EQ(get_stream_count(), 4);
    ASSERT_FALSE(driver::concat_output.empty());

    // Long stop texts keep the request busy copying them at its start, long
    // after it cleared its output text: a queue cleared only after the flag
    // is still the previous one when the flag says the request runs.
    const std::string long_stop(2 << 20, 'z');
    for (auto& stop : g.stop_strings) stop = long_stop.c_str();

    std::unique_ptr<generation_outputs> out(new generation_outputs);
    Capture                             quiet(true);
    std::thread                         request([&] { generate(g, out.get()); });
    std::unique_lock<std::mutex>        hold(driver::output_mutex);
    while (!driver::concat_output.empty()) { // the request has not started
        hold.unlock();
        std::this_thread::yield();
        hold.lock();
    }
    while (has_finished()) std::this_thread::yield();
    const size_t queued = generated_tokens.size();
    hold.unlock();
    request.join();
    quiet.finish();
    EXPECT_EQ(queued, 0u) << "the request said it runs before it cleared the previous queue";
    EXPECT_EQ(out->status, 1);
    EXPECT_EQ(get_stream_count(), 4);
}

TEST_F(GenerateThreads, FailedLoadLeavesNoModel) {
    hostlm_test::TempDir dir;
    host_test::write_bytes(dir.file("empty.bin"), "");
    EXPECT_FALSE(load(dir.file("empty.bin")));

    Capture cap(true);
    const generation_outputs r = generate(greedy("You may", 1), out_.get());
    cap.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_STREQ(out_->text, "");
    EXPECT_EQ(get_stream_count(), 0);
    EXPECT_NE(cap.out().find("No model is loaded"), std::string::npos) << cap.out();
}

} // namespace
