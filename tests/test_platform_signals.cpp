// A signal as a block on a queue: deliveries run the handler there and not the signal's own
// effect; one source per signal; cancelling gives the signal back its former disposition.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/SignalSource.hpp"

namespace {

// A queue that only collects blocks; the test runs them.
struct CollectingQueue final : platform::Dispatcher {
    std::mutex mutex;
    std::vector<std::function<void()>> blocks;
    void async(std::function<void()> block) override {
        std::lock_guard lock(mutex);
        blocks.push_back(std::move(block));
    }
    void asyncAfter(std::uint64_t, std::function<void()> block) override { async(block); }
    bool isCurrent() const override { return false; }
    std::size_t waiting() {
        std::lock_guard lock(mutex);
        return blocks.size();
    }
    std::size_t runAll() {
        std::vector<std::function<void()>> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(blocks);
        }
        for (auto& block : taken)
            block();
        return taken.size();
    }
};

void (*disposition(int signal))(int) {
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    return now.sa_handler;
}

} // namespace

TEST(SignalSource, DeliversOnTheQueueAndRestoresTheFormerDisposition) {
    CollectingQueue queue;
    std::signal(SIGUSR2, SIG_IGN);
    int handled = 0;
    auto source = platform::SignalSource::install(SIGUSR2, queue, [&] { ++handled; });
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(platform::SignalSource::install(SIGUSR2, queue, [] {}), nullptr)
        << "one source per signal";
    EXPECT_NE(disposition(SIGUSR2), SIG_IGN);

    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(::raise(SIGUSR2), 0);
        // The watcher thread hands the delivery to the queue; nothing runs it on its own.
        for (int i = 0; i < 2000 && queue.waiting() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(queue.runAll(), 1u);
        EXPECT_EQ(handled, round);
    }

    source->cancel();
    EXPECT_TRUE(source->cancelled());
    EXPECT_EQ(disposition(SIGUSR2), SIG_IGN);
    ASSERT_EQ(::raise(SIGUSR2), 0); // ignored again: nothing delivered
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(queue.runAll(), 0u);

    auto again = platform::SignalSource::install(SIGUSR2, queue, [] {});
    EXPECT_NE(again, nullptr) << "the signal is free once the first source is cancelled";
    again.reset();
    EXPECT_EQ(disposition(SIGUSR2), SIG_IGN);
    std::signal(SIGUSR2, SIG_DFL);
}
