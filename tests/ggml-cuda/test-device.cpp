// Device set-up, settings and failure reports of the CUDA backend on fake
// machines: the console lines, the tables, the default split, the rule on
// compute capability, tensor split, main device, peer access and the exits
// of CUDA and cuBLAS failures.
#include "fake-machine.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using cuda_test::device;
using cuda_test::FakeMachine;
using cuda_test::GiB;
using cuda_test::setup_header;

using Devices = FakeMachine;

TEST_F(Devices, SetUpFillsTheTables) {
    // The whole of stderr is compared, so an extra or reordered line fails the test as surely as a
    // missing one.
    const std::string out = start({device("Big", 24 * GiB, 8, 6), device("Small", 8 * GiB, 7, 5)});
    EXPECT_EQ(out, setup_header(2) + "  Device 0: Big, compute capability 8.6\n"
                                     "  Device 1: Small, compute capability 7.5\n");
    EXPECT_TRUE(g_cuda_ready);
    EXPECT_EQ(g_device_count, 2);
    // The capability is kept as one integer, major * 100 + minor * 10, so 8.6 becomes 860 and 7.5
    // becomes 750. Values in this form can be compared directly.
    EXPECT_EQ(g_compute_capabilities[0], 860);
    EXPECT_EQ(g_compute_capabilities[1], 750);
    for (int slot = 0; slot < 2; ++slot) {
        SCOPED_TRACE("device " + std::to_string(slot));
        for (int s = 0; s < GGML_CUDA_MAX_STREAMS; ++s) {
            // ASSERT stops here on a null stream, since the lines after it pass the handle on to
            // the fake.
            ASSERT_NE(g_cuda_streams[slot][s], nullptr);
            EXPECT_EQ(cuda_fake::stream_flags(g_cuda_streams[slot][s]), (unsigned)cudaStreamNonBlocking);
            EXPECT_EQ(cuda_fake::stream_device(g_cuda_streams[slot][s]), slot);
        }
        ASSERT_NE(g_cublas_handles[slot], nullptr);
        EXPECT_EQ(cuda_fake::math_mode(g_cublas_handles[slot]), CUBLAS_TF32_TENSOR_OP_MATH);
        EXPECT_EQ(cuda_fake::blas_device(g_cublas_handles[slot]), slot);
        ASSERT_NE(g_cuda_mem_pools[slot], nullptr);
        // A pool gives unused memory back to the system at synchronization once it holds more than
        // this threshold. At the largest value it keeps what it has, so later allocations can
        // reuse it.
        EXPECT_EQ(cuda_fake::release_threshold(g_cuda_mem_pools[slot]), UINT64_MAX);
    }
    EXPECT_EQ(ggml_cuda_get_device(), 1); // the last device stays current
    EXPECT_EQ(ggml_cuda_get_device_count(), 2);

    // a second set-up prints nothing and changes nothing
    const int streams = cuda_fake::calls("stream_create_with_flags");
    testing::internal::CaptureStderr();
    // Set-up has to be repeatable without effect: streams created again would replace handles
    // already in the tables. The unchanged call count shows that none were made.
    ggml_init_cublas();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cuda_fake::calls("stream_create_with_flags"), streams);
}

// Each entry is the fraction of the rows at which that device begins: the memory of the devices
// before it over the total. With 24 and 8 GiB the second starts at 24 / 32 = 0.75, and the first
// entry is 0 in each case. The end of a device's share is the start of the next, so no entry holds
// it.
TEST_F(Devices, DefaultSplitFollowsTotalMemory) {
    const struct {
        std::vector<size_t> memory;
        std::vector<float>  split;
    } cases[] = {
        {{24 * GiB, 8 * GiB}, {0.0f, 0.75f}},              // the larger device takes more rows
        {{8 * GiB}, {0.0f}},                               // one device takes all
        {{4 * GiB, 4 * GiB, 4 * GiB}, {0.0f, 1.0f / 3, 2.0f / 3}},
    };
    for (const auto& c : cases) {
        std::vector<cuda_fake::device_spec> devices;
        for (size_t m : c.memory) devices.push_back(device("GPU", m));
        start(devices);
        for (size_t i = 0; i < c.split.size(); ++i) EXPECT_FLOAT_EQ(g_tensor_split[i], c.split[i]) << i;
    }
}

TEST_F(Devices, NoDeviceIsZeroDeviceMode) {
    // no device, and no driver at all (the count fails with 35): the same road
    for (bool driver : {true, false}) {
        SCOPED_TRACE(driver ? "no device" : "no driver");
        // Both roads must end in the same state. A failed device count is treated as a count of
        // zero and not as a fatal error, so a program built with CUDA still starts on a machine
        // without a driver.
        const std::string out = driver ? start({}) : start_without_driver();
        EXPECT_EQ(out, setup_header(0));
        EXPECT_TRUE(g_cuda_ready);
        EXPECT_EQ(g_device_count, 0);
        EXPECT_EQ(g_cuda_streams[0][0], nullptr);
        EXPECT_EQ(cuda_rt::get_last_error(), cudaSuccess) << "the failed count is forgotten";
        EXPECT_EQ(ggml_cuda_get_device_count(), 0);
        // Asking for the count again runs into the same driver failure, so this call too has to
        // clear the runtime's last error. A leftover error could be blamed on a later, unrelated
        // call.
        EXPECT_EQ(cuda_rt::get_last_error(), cudaSuccess);
        EXPECT_EQ(ggml_cuda_host_malloc(4096), nullptr);
        // Null arguments are fine here only because the backend must decline before it looks at
        // either of them.
        EXPECT_FALSE(ggml_cuda_compute_forward(nullptr, nullptr));
    }
}

TEST_F(Devices, DevicesBelow75AreLeftOut) {
    const std::string out = start({device("Old", 8 * GiB, 6, 1), device("New", 8 * GiB, 7, 5)});
    // Two numberings meet in this output. The warning uses the runtime's number, where Old is
    // device 0, while the line below it uses the backend's slot, where New is device 0.
    EXPECT_EQ(out, "ggml_init_cublas: warning: device 0 (Old, compute capability 6.1) is left out: "
                   "this build runs on compute capability 7.5 and above\n" +
                       setup_header(1) + "  Device 0: New, compute capability 7.5\n");
    EXPECT_EQ(g_device_count, 1);
    EXPECT_EQ(ggml_cuda_get_device_count(), 1);
    EXPECT_EQ(g_compute_capabilities[0], 750);
    EXPECT_FLOAT_EQ(g_tensor_split[0], 0.0f);
    // slot 0 is the runtime's device 1
    int current = -1;
    // This asks the runtime directly, which answers with its own number 1. Code that passed a slot
    // to the runtime without translating it would land on the device that was left out.
    ASSERT_EQ(cuda_rt::get_device(&current), cudaSuccess);
    EXPECT_EQ(current, 1);
    EXPECT_EQ(cuda_fake::stream_device(g_cuda_streams[0][0]), 1);
    char name[16];
    // The description takes a slot as well, so 0 gives the name of the runtime's device 1.
    ggml_cuda_get_device_description(0, name, sizeof name);
    EXPECT_STREQ(name, "New");

    // nothing usable: zero devices
    const std::string old = start({device("Old", 8 * GiB, 6, 0), device("Older", 8 * GiB, 5, 2)});
    // Leaving out the last device leads to the same zero-device state as a machine without any,
    // header included. Each device left out still gets its own warning.
    EXPECT_EQ(g_device_count, 0);
    EXPECT_NE(old.find("device 1 (Older, compute capability 5.2) is left out"), std::string::npos);
    EXPECT_NE(old.find(setup_header(0)), std::string::npos);
}

TEST_F(Devices, DeviceWithoutMemoryPool) {
    cuda_fake::device_spec plain = device("Plain");
    plain.memory_pool            = false;
    EXPECT_EQ(start({device("Pooled"), plain}),
              setup_header(2) + "  Device 0: Pooled, compute capability 7.5\n"
                                "  Device 1: Plain, compute capability 7.5\n");
    EXPECT_NE(g_cuda_mem_pools[0], nullptr);
    // A null entry marks a device without a pool. It is an accepted state and not a failure:
    // set-up goes on and prints nothing about it.
    EXPECT_EQ(g_cuda_mem_pools[1], nullptr);
    EXPECT_EQ(cuda_rt::get_last_error(), cudaSuccess) << "the missing pool is forgotten";
}

TEST_F(Devices, TooManyDevices) {
    // Seventeen is one more than the tables hold. Set-up must stop before it fills them, or it
    // would write past their ends. Only ggml_init_cublas runs in the child process, on the machine
    // installed here.
    cuda_fake::install(std::vector<cuda_fake::device_spec>(17, device("GPU")));
    cuda_test::reset_backend();
    EXPECT_DEATH(ggml_init_cublas(), cuda_test::assert_regex("g_device_count <= GGML_CUDA_MAX_DEVICES"));
}

TEST_F(Devices, TensorSplit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Shares are turned into starting points: the sum of the shares before a device over the sum
    // of all. {3, 1} gives 0 and 3/4. {0, 5} gives 0 and 0/5, so both devices start at 0 and the
    // first one's range is empty. In the last case only the leading 0 belongs to a device, so it
    // counts as no split given, and the -3 behind it causes no warning.
    const struct {
        int                devices;
        std::vector<float> given; // padded to 16 with zeros
        std::vector<float> split; // empty: the default split stays
        bool               warns;
    } cases[] = {
        {2, {3, 1}, {0.0f, 0.75f}, false},                    // proportions, not fractions
        {3, {1, 1, 1}, {0.0f, 0.3333333f, 0.6666667f}, false}, // running sums over the total
        {2, {0, 0}, {}, false},                               // all zero: no split given
        {2, {0, 5}, {0.0f, 0.0f}, false},                     // every row to the second device
        {2, {1, -1}, {}, true},                               // a negative share
        {2, {nan, 1}, {}, true},                              // NaN counts as given, and is refused
        {2, {inf, 1}, {}, true},                              // an infinite share
        {1, {0, -3}, {}, false},                              // entries past the devices are not read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.given));
        start(std::vector<cuda_fake::device_spec>((size_t)c.devices, device("GPU")));
        // Taken after start, because the default depends on the devices of this case. A refused
        // split must leave exactly these values, with no entry half updated.
        std::vector<float> before(g_tensor_split, g_tensor_split + c.devices);
        // The setter gets a bare pointer without a length, so the array has its full size even
        // when the case names fewer shares.
        float given[GGML_CUDA_MAX_DEVICES] = {0};
        for (size_t i = 0; i < c.given.size(); ++i) given[i] = c.given[i];
        testing::internal::CaptureStderr();
        ggml_cuda_set_tensor_split(given);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::vector<float> want = c.split.empty() ? before : c.split;
        for (int i = 0; i < c.devices; ++i) EXPECT_FLOAT_EQ(g_tensor_split[i], want[(size_t)i]) << i;
        // The comparison with 0 demands that the warning opens the output. For the quiet cases it
        // only rules out this warning at the start.
        EXPECT_EQ(err.find("ggml_cuda_set_tensor_split: warning: ignoring tensor split") == 0, c.warns)
            << err;
    }
    ggml_cuda_set_tensor_split(nullptr); // keeps the split
}

TEST_F(Devices, MainDevice) {
    start({device("Only")});
    // With a single device, an index out of range on either side falls back to 0 with a warning,
    // and the valid index prints nothing. The message is built from the index as given, so -1
    // appears in it unchanged.
    const struct {
        int         main_device;
        std::string printed;
        int         kept;
    } one_device[] = {
        {1, "warning: cannot set main_device=1 because there are only 1 devices. Using device 0 instead.\n", 0},
        {-1, "warning: cannot set main_device=-1 because there are only 1 devices. Using device 0 instead.\n", 0},
        {0, "", 0}, // one device: nothing to say
    };
    for (const auto& c : one_device) {
        testing::internal::CaptureStderr();
        ggml_cuda_set_main_device(c.main_device);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
        EXPECT_EQ(g_main_device, c.kept);
    }

    start({device("First"), device("Second")});
    testing::internal::CaptureStderr();
    ggml_cuda_set_main_device(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ggml_cuda_set_main_device: using device 1 (Second) as main device\n");
    EXPECT_EQ(g_main_device, 1);
    testing::internal::CaptureStderr();
    // The fallback is the main device already chosen, here 1, and not device 0. The warning names
    // the device that stays in use.
    ggml_cuda_set_main_device(2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: cannot set main_device=2 because there are only 2 devices. Using device 1 instead.\n");
    EXPECT_EQ(g_main_device, 1);
}

// The host sets its GPU index before the first ggml_init: set-up checks it
// once the devices are known, and a weight uploaded after lands on a device.
TEST_F(Devices, MainDeviceChosenBeforeSetUp) {
    // No valid choice has been made before set-up, so an index out of range falls back to 0, even
    // with two devices. That differs from a bad index after set-up, which leaves the earlier
    // choice standing.
    const struct {
        const char* what;
        int         devices;
        int         main_device;
        std::string warning; // printed after the device lines
        int         kept;
    } cases[] = {
        {"one device, index 1", 1, 1,
         "warning: cannot set main_device=1 because there are only 1 devices. Using device 0 instead.\n", 0},
        {"one device, index -1", 1, -1,
         "warning: cannot set main_device=-1 because there are only 1 devices. Using device 0 instead.\n", 0},
        {"two devices, index 2", 2, 2,
         "warning: cannot set main_device=2 because there are only 2 devices. Using device 0 instead.\n", 0},
        {"two devices, index 1: kept", 2, 1, "", 1},
        // nothing reads it without a device: kept as given
        {"no device", 0, 3, "", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<cuda_fake::device_spec> devices;
        std::string                         lines = setup_header(c.devices);
        for (int i = 0; i < c.devices; ++i) {
            devices.push_back(device("GPU"));
            lines += "  Device " + std::to_string(i) + ": GPU, compute capability 7.5\n";
        }
        cuda_fake::install(devices);
        cuda_test::reset_backend();
        // The order matters: the choice comes after the reset and before ggml_init_cublas, while
        // the number of devices is still unknown. It can only be stored at this point and is
        // checked later. The capture starts after it, so the warning compared below must come from
        // set-up itself.
        ggml_cuda_set_main_device(c.main_device);
        testing::internal::CaptureStderr();
        ggml_init_cublas();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), lines + c.warning);
        EXPECT_EQ(g_main_device, c.kept);
        if (c.devices == 0) continue;

        hostlm_test::Context ctx(64 * 1024);
        ggml_tensor*         w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 4);
        // The tensor is marked for the device before its data is handed over. An index that had
        // slipped through unchecked would send this weight to a slot with no device behind it.
        w->backend             = GGML_BACKEND_GPU;
        ggml_cuda_transform_tensor(w->data, w);
        const ggml_tensor_extra_gpu* extra = static_cast<const ggml_tensor_extra_gpu*>(w->extra);
        ASSERT_NE(extra, nullptr);
        // Looks in the slot of the device that was kept, so it proves both that the upload
        // happened and that it used the corrected index.
        EXPECT_TRUE(cuda_fake::is_allocation(extra->data_device[c.kept]));
        ggml_cuda_free_data(w);
    }
}

TEST_F(Devices, Description) {
    start({device("A rather long device name")});
    // The size includes the terminating zero: with 7 bytes, six characters fit and the name is cut
    // to "A rath". An index that is not a device must still give an empty string and not leave the
    // buffer untouched.
    const struct {
        int         device;
        size_t      size;
        std::string want;
    } cases[] = {
        {0, 64, "A rather long device name"},
        {0, 7, "A rath"}, // cut to fit with its zero
        {1, 64, ""},      // not a device
        {-1, 64, ""},
    };
    for (const auto& c : cases) {
        char text[64];
        // The buffer is filled with a visible character first, so a missing terminator or an
        // unwritten buffer shows up as trailing x's in the comparison.
        memset(text, 'x', sizeof text);
        ggml_cuda_get_device_description(c.device, text, c.size);
        EXPECT_EQ(std::string(text), c.want);
    }
}

TEST_F(Devices, SetDeviceCallsTheRuntimeOnlyForAChange) {
    start({device("A"), device("B")});
    // After start the last device, 1, is current. The backend remembers this, so asking for it
    // again succeeds without a call to the runtime, and only the change to 0 adds one.
    const int before = cuda_fake::calls("set_device");
    EXPECT_EQ(ggml_cuda_set_device(1), cudaSuccess); // already current
    EXPECT_EQ(cuda_fake::calls("set_device"), before);
    EXPECT_EQ(ggml_cuda_set_device(0), cudaSuccess);
    EXPECT_EQ(cuda_fake::calls("set_device"), before + 1);
    EXPECT_EQ(ggml_cuda_get_device(), 0);
}

TEST_F(Devices, PeerAccessFollowsTheBatchSize) {
    // every pair can reach each other; the main device is 0
    start({device("A", 8 * GiB, 7, 5, {1, 2}), device("B", 8 * GiB, 7, 5, {0, 2}),
           device("C", 8 * GiB, 7, 5, {0, 1})});
    // Lists the ordered pairs in which device d may reach device p, sorted by d and then p. The
    // expected lists are compared as they stand, so they have to follow the same order.
    const auto enabled = [] {
        std::vector<std::pair<int, int>> on;
        for (int d = 0; d < 3; ++d) {
            for (int p = 0; p < 3; ++p) {
                if (cuda_fake::peer_enabled(d, p)) on.emplace_back(d, p);
            }
        }
        return on;
    };
    // Access goes one way per entry, so each link with the main device takes two. Devices 1 and 2
    // could reach each other but are left out, because only pairs with the main device are
    // switched on.
    const std::vector<std::pair<int, int>> with_main = {{0, 1}, {0, 2}, {1, 0}, {2, 0}};
    const struct {
        int                              n_tokens;
        std::vector<std::pair<int, int>> on;
    } steps[] = {
        {512, {}},       // off already: nothing to do
        {64, with_main}, // small batches: on between the main device and each other one
        {100, with_main},
        {129, {}},       // large batches: off again
    };
    // The steps share one machine and build on each other, so their order is part of the test: 100
    // finds access already on, and 129 finds something to turn off.
    for (const auto& s : steps) {
        ggml_cuda_set_peer_access(s.n_tokens);
        EXPECT_EQ(enabled(), s.on) << s.n_tokens;
    }
    // Four links were enabled once, at 64 tokens, and disabled once, at 129. The steps at 512 and
    // 100 found the wanted state in place and made no calls. Repeating the calls would raise these
    // totals.
    EXPECT_EQ(cuda_fake::calls("device_enable_peer_access"), 4);
    EXPECT_EQ(cuda_fake::calls("device_disable_peer_access"), 4);
}

TEST_F(Devices, PeerAccessOnlyWhereTheDevicesCanReach) {
    // Reach is not symmetric here: A can reach B and C can reach A, but B reaches nobody and A
    // does not reach C. Each direction has to be asked for separately, or one of the two links
    // would be enabled where it cannot work.
    start({device("A", 8 * GiB, 7, 5, {1}), device("B"), device("C", 8 * GiB, 7, 5, {0})});
    ggml_cuda_set_peer_access(1);
    EXPECT_TRUE(cuda_fake::peer_enabled(0, 1));
    EXPECT_FALSE(cuda_fake::peer_enabled(1, 0));
    EXPECT_TRUE(cuda_fake::peer_enabled(2, 0));
    EXPECT_FALSE(cuda_fake::peer_enabled(0, 2));
}

// A failing runtime or cuBLAS call names itself, the device, and ends the process.
TEST_F(Devices, FailuresEndTheProcess) {
    // The machine and the planned failure are set up inside the statement, so they exist only in
    // the child process and do not carry over into the next check. The report must name the device
    // current at the failure, here 1, so the first device's set-up has already succeeded. The
    // pattern leaves the source line number open.
    EXPECT_EXIT(
        {
            cuda_fake::install({device("A"), device("B")});
            cuda_test::reset_backend();
            cuda_fake::fail("stream_create_with_flags", cudaErrorMemoryAllocation, 9);
            ggml_init_cublas();
        },
        testing::ExitedWithCode(1),
        "\nCUDA error 2 at ggml-cuda:[0-9]+: out of memory\ncurrent device: 1\n$");
    // cuBLAS reports have the status number but no description after it. The failure falls on the
    // first handle, so device 0 is named.
    EXPECT_EXIT(
        {
            cuda_fake::install({device("A"), device("B")});
            cuda_test::reset_backend();
            cuda_fake::fail("blas_create", CUBLAS_STATUS_NOT_INITIALIZED);
            ggml_init_cublas();
        },
        testing::ExitedWithCode(1), "\ncuBLAS error 1 at ggml-cuda:[0-9]+\ncurrent device: 0\n$");
}

} // namespace
