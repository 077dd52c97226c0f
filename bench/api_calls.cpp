// The C interface's cost per call on a sound too short for the work to
// hide it: creating a handle, setting a source, analysing, making a plan,
// rendering, reading W, and the message of a refused call.
#include <benchmark/benchmark.h>
#include <plomert/plomert.h>

#include <cmath>
#include <vector>

namespace {

// Times the calls of the C interface one per benchmark. All but the create and destroy pair first
// build their own Ready, outside the timed loop, which takes a handle through source, analysis and
// plan, so each loop repeats a call on a handle that has already been through every stage.
std::vector<double> tone() {
    // 11025 samples at the 22050 Hz passed with them are half a second; 0.05 radians a sample is
    // about 175 Hz.
    std::vector<double> y(11025);
    for (size_t i = 0; i < y.size(); ++i)
        y[i] = 0.3 * std::sin(0.05 * static_cast<double>(i)) *
               std::exp(-1e-4 * static_cast<double>(i));
    return y;
}

// Members initialise in declaration order, so the samples and the handle exist before the
// constructor body uses them.
struct Ready {
    std::vector<double> y = tone();
    plomert_handle* h = plomert_create();
    plomert_settings s;
    plomert_plan* plan = nullptr;
    Ready() {
        plomert_settings_init(&s);
        s.k = 4;
        s.threads = 1;
        plomert_set_source(h, y.data(), y.size(), 1, 22050.0);
        plomert_analyse(h, &s);
        plomert_make_plan(h, "scr", 0.8, 1, 1, &plan);
    }
    ~Ready() {
        plomert_plan_destroy(plan);
        plomert_destroy(h);
    }
};

void BM_CreateDestroy(benchmark::State& state) {
    for (auto _ : state)
        plomert_destroy(plomert_create());
}
BENCHMARK(BM_CreateDestroy);

void BM_SetSource(benchmark::State& state) {
    Ready r;
    for (auto _ : state)
        plomert_set_source(r.h, r.y.data(), r.y.size(), 1, 22050.0);
}
BENCHMARK(BM_SetSource);

void BM_Analyse(benchmark::State& state) {
    Ready r;
    for (auto _ : state)
        plomert_analyse(r.h, &r.s);
}
BENCHMARK(BM_Analyse)->Unit(benchmark::kMillisecond);

void BM_MakePlan(benchmark::State& state) {
    Ready r;
    for (auto _ : state) {
        plomert_plan* p = nullptr;
        // The matching destroy stays inside the loop so plans don't pile up; the time reported
        // covers both.
        plomert_make_plan(r.h, "scr", 0.8, 1, 1, &p);
        plomert_plan_destroy(p);
    }
}
BENCHMARK(BM_MakePlan);

void BM_Render(benchmark::State& state) {
    Ready r;
    std::vector<double> out(r.y.size());
    for (auto _ : state)
        plomert_render(r.h, r.plan, nullptr, out.data(), out.size());
}
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond);

void BM_GetW(benchmark::State& state) {
    Ready r;
    // The 4 is the k set in Ready and must follow it.
    std::vector<double> W(plomert_bins(r.h) * 4);
    for (auto _ : state)
        plomert_get_W(r.h, 0, W.data(), W.size());
}
BENCHMARK(BM_GetW);

void BM_RefusedCall(benchmark::State& state) {
    Ready r;
    // A copy with only k changed, so k = 0 is what gets refused.
    plomert_settings bad = r.s;
    bad.k = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(plomert_analyse(r.h, &bad));
}
BENCHMARK(BM_RefusedCall);

}  // namespace

BENCHMARK_MAIN();
