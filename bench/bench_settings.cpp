// Settings load and save through the C entry points, one load plus one save per iteration.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "pontivex.h"

namespace {

void BM_settings_load_save(benchmark::State& state) {
    // The process id keeps parallel runs apart; a failure breaks rather than returns, so
    // remove_all below still runs.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("korvan-bench-settings-" + std::to_string(::getpid()));
    const std::string path = (dir / "settings-v1.json").native();
    static char text[16385];
    for (auto _ : state) {
        // Load fills text and returns its length; save writes back exactly those n bytes, and a
        // negative n fails the run.
        const auto n = px_app_settings_load(path.c_str(), text, sizeof text);
        if (n < 0 || !px_app_settings_save(path.c_str(), reinterpret_cast<const uint8_t*>(text),
                                           static_cast<size_t>(n))) {
            state.SkipWithError("settings round trip failed");
            break;
        }
    }
    std::filesystem::remove_all(dir);
}

} // namespace

BENCHMARK(BM_settings_load_save);
