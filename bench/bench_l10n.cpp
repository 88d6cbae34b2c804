// Localised text lookups: a Polish lookup, an English lookup in the built-in dictionary, filling
// placeholders, and the one-time load of the dictionary.
#include <benchmark/benchmark.h>

#include "AppAPI/L10n.hpp"

namespace {

constexpr const char* kKey = "Połączono — przygotowywanie ekranów…";

void BM_l10n_text_polish(benchmark::State& state) {
    L10n::set_language("pl");
    for (auto _ : state)
        benchmark::DoNotOptimize(L10n::text(kKey));
}

void BM_l10n_text_english(benchmark::State& state) {
    L10n::set_language("en");
    benchmark::DoNotOptimize(L10n::text(kKey)); // loads the dictionary
    for (auto _ : state)
        benchmark::DoNotOptimize(L10n::text(kKey));
}

void BM_l10n_format_english(benchmark::State& state) {
    L10n::set_language("en");
    for (auto _ : state)
        benchmark::DoNotOptimize(L10n::format("Logiczne: {0}×{1} · Natywne: {2}×{3} · Skala: {4}%",
                                              {"1440", "900", "2880", "1800", "200"}));
}

void BM_l10n_dictionary_load(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(L10n::load_dictionary(L10n::kBuiltinDictionary, {}));
}

} // namespace

BENCHMARK(BM_l10n_text_polish);
BENCHMARK(BM_l10n_text_english);
BENCHMARK(BM_l10n_format_english);
BENCHMARK(BM_l10n_dictionary_load);
