// The library through its C interface (include/plomert/plomert.h), linked
// as the shared library a host links: the bytes of the command line for
// every operation, mono and stereo, linked and not; two handles in two
// threads; the errors and their messages; progress and cancellation.
#include <gtest/gtest.h>
#include <plomert/plomert.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using testutil::TempDir;

// Owns one library handle for the length of a scope. A failed ASSERT returns from the test at
// once, and the destructor still releases the handle. Copying is off, as two owners would destroy
// it twice.
struct Handle {
    plomert_handle* h = plomert_create();
    ~Handle() { plomert_destroy(h); }
    // Declaring the copy constructor below suppresses the implicit default one, so it is asked for
    // here.
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Receives a plan through &plan.p and destroys it at the end of the scope. The tests declare it
// after its Handle, so the plan goes first.
struct Plan {
    plomert_plan* p = nullptr;
    ~Plan() { plomert_plan_destroy(p); }
};

// Interleaved samples of a 16-bit file as the tool reads them: s / 32768.
std::vector<double> valuesOf(const std::vector<int16_t>& samples) {
    // Dividing by 32768 is exact in a double: 16384 gives 0.5 and -32768 gives -1. The library can
    // therefore be handed the very values a reader of the file would compute.
    std::vector<double> v(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        v[i] = samples[i] / 32768.0;
    return v;
}

// Keeps each sound both as samples and as a file, so that a test can feed the library either way.
// The stereo source lasts 0.6 s at 22050 Hz, which makes 13230 frames or 26460 interleaved values.
struct Fixture {
    TempDir dir;
    std::vector<int16_t> mono = testutil::testSound(22050, 1, 0.7, 31);
    std::vector<int16_t> stereo = testutil::testSound(22050, 2, 0.6, 32);
    std::vector<int16_t> target = testutil::testSound(22050, 2, 0.5, 33);
    // Index 2f + 1 is the second channel of frame f. The division truncates toward zero, so 100
    // becomes 33 and -100 becomes -33.
    Fixture() {
        // The channels of the stereo source differ in level as well.
        for (size_t f = 0; f < stereo.size() / 2; ++f)
            stereo[2 * f + 1] = static_cast<int16_t>(stereo[2 * f + 1] / 3);
        // Written after the loop above, so that stereo.wav holds the same lowered channel as the
        // vector.
        testutil::writeWav16(dir.file("mono.wav"), 22050, 1, mono);
        testutil::writeWav16(dir.file("stereo.wav"), 22050, 2, stereo);
        testutil::writeWav16(dir.file("target.wav"), 22050, 2, target);
    }
};

// One combination to run through both the tool and the library.
struct ByteCase {
    const char* operation;
    const char* source;  // mono.wav or stereo.wav
    bool linked;
    // When true, the samples go in through plomert_set_source; when false, the library reads the
    // file itself.
    bool fromSamples;
};

// One CLI run and one library run of the same settings give one file.
TEST(Library, GivesTheCommandLinesBytesForEveryOperation) {
    Fixture fx;
    std::vector<ByteCase> cases;
    // Five operations with three sources each make fifteen cases. The unlinked stereo ones test
    // input by samples, the other ten input by file.
    for (const char* op : {"scr", "cscr", "rank", "xsynth", "xsynth_inj"}) {
        cases.push_back({op, "mono.wav", false, false});
        cases.push_back({op, "stereo.wav", false, true});
        cases.push_back({op, "stereo.wav", true, false});
    }
    int n = 0;
    for (const ByteCase& c : cases) {
        const std::string name = std::string(c.operation) + "-" + c.source +
                                 (c.linked ? "-linked" : "") + (c.fromSamples ? "-samples" : "");
        SCOPED_TRACE(name);
        // Comparing six characters matches both "xsynth" and "xsynth_inj", the two operations that
        // need a target.
        const bool xsynth = std::strncmp(c.operation, "xsynth", 6) == 0;
        // The seeds run from 5 to 19, one for each case, so agreement cannot rest on one lucky
        // seed or on a default.
        const std::string seed = std::to_string(5 + n++);
        // These values must stay equal to the settings filled in below. With k 3 and c 4 the
        // one-to-one matching of xsynth_inj is possible.
        std::vector<std::string> args = {"-i", c.source, "-o", "cli.wav", "-p",  c.operation, "-k",
                                         "3",  "-c",     "4",  "-f",      "0.4", "--seed",    seed};
        if (xsynth) {
            args.push_back("-t");
            args.push_back("target.wav");
        }
        if (c.linked)
            args.push_back("--stereo-link");
        // Run inside the temporary folder, so the bare file names in args refer to the fixture's
        // files.
        const testutil::RunResult cli = testutil::runTool(args, fx.dir.path());
        ASSERT_EQ(cli.status, 0) << cli.out;

        Handle h;
        plomert_settings s;
        // Comes before the assignments, since it fills in the defaults for everything they do not
        // set.
        plomert_settings_init(&s);
        s.k = 3;
        s.c = 4;
        s.factor = 0.4;
        s.operation = c.operation;
        s.seed = static_cast<uint32_t>(std::stoul(seed));
        s.stereo_link = c.linked ? 1 : 0;
        const std::string source = fx.dir.file(c.source);
        if (c.fromSamples) {
            const std::vector<int16_t>& raw =
                std::string(c.source) == "mono.wav" ? fx.mono : fx.stereo;
            const int channels = std::string(c.source) == "mono.wav" ? 1 : 2;
            const std::vector<double> v = valuesOf(raw);
            // The length is in frames, not values: 26460 interleaved stereo values are passed as
            // 13230.
            ASSERT_EQ(plomert_set_source(h.h, v.data(), v.size() / channels, channels, 22050.0),
                      PLOMERT_OK);
        } else {
            ASSERT_EQ(plomert_read_source(h.h, source.c_str(), &s), PLOMERT_OK)
                << plomert_message(h.h);
        }
        // The target has to be there before plomert_analyse, which refuses cross-synthesis without
        // one.
        if (xsynth) {
            ASSERT_EQ(plomert_read_target(h.h, fx.dir.file("target.wav").c_str(), &s), PLOMERT_OK);
        }
        ASSERT_EQ(plomert_analyse(h.h, &s), PLOMERT_OK) << plomert_message(h.h);
        Plan plan;
        // A run that writes a single file writes variation 1, so that is the one to ask for.
        ASSERT_EQ(plomert_make_plan(h.h, c.operation, 0.4, s.seed, 1, &plan.p), PLOMERT_OK)
            << plomert_message(h.h);
        // A mono source and a linked pair each have one plan; separate stereo channels have two.
        EXPECT_EQ(plomert_plan_units(plan.p),
                  c.linked ? 1 : (std::string(c.source) == "mono.wav" ? 1 : 2));
        const std::string out = fx.dir.file("lib.wav");
        ASSERT_EQ(plomert_render_file(h.h, plan.p, &s, out.c_str()), PLOMERT_OK)
            << plomert_message(h.h);
        // Compares the whole files, so the headers must agree as well as the samples.
        EXPECT_EQ(testutil::readFile(out), testutil::readFile(fx.dir.file("cli.wav")));
        EXPECT_STREQ(plomert_message(h.h), "");
    }
}

// A plan made from an analysis is the plan of a run that loads the
// analysis from a file: another operation and seed, the same shapes.
TEST(Library, APlanOfALoadedAnalysisIsTheCommandLines) {
    Fixture fx;
    // This run finds no a.npz and saves one; the run after it loads the same file. No seed is
    // given, so the factors come from the default one.
    ASSERT_EQ(
        testutil::runTool({"-i", "stereo.wav", "-k", "4", "--analysis", "a.npz", "-o", "first.wav"},
                          fx.dir.path())
            .status,
        0);
    // Two variations put the results in cli_1.wav and cli_2.wav, the names the loop below reads.
    const testutil::RunResult cli =
        testutil::runTool({"-i", "stereo.wav", "-k", "4", "--analysis", "a.npz", "-p", "cscr", "-f",
                           "0.5", "--seed", "7", "-o", "cli.wav", "--variations", "2"},
                          fx.dir.path());
    ASSERT_EQ(cli.status, 0) << cli.out;
    for (bool loaded : {false, true}) {
        SCOPED_TRACE(loaded ? "loaded" : "analysed");
        Handle h;
        plomert_settings s;
        // The seed keeps its default, as in the run that made a.npz, so the analysed case arrives
        // at the same factors. Seed 7 is given to the plans alone.
        plomert_settings_init(&s);
        s.k = 4;
        ASSERT_EQ(plomert_read_source(h.h, fx.dir.file("stereo.wav").c_str(), nullptr), PLOMERT_OK);
        if (loaded) {
            ASSERT_EQ(plomert_load_analysis(h.h, fx.dir.file("a.npz").c_str(), &s), PLOMERT_OK)
                << plomert_message(h.h);
        } else {
            ASSERT_EQ(plomert_analyse(h.h, &s), PLOMERT_OK);
        }
        // Both are checked because their draws differ in origin: variation 1 continues the run's
        // own sequence, while variation 2 has a generator seeded for it.
        for (int v = 1; v <= 2; ++v) {
            Plan plan;
            ASSERT_EQ(plomert_make_plan(h.h, "cscr", 0.5, 7, v, &plan.p), PLOMERT_OK);
            const std::string out = fx.dir.file("lib.wav");
            ASSERT_EQ(plomert_render_file(h.h, plan.p, &s, out.c_str()), PLOMERT_OK);
            EXPECT_EQ(testutil::readFile(out),
                      testutil::readFile(fx.dir.file("cli_" + std::to_string(v) + ".wav")))
                << v;
        }
    }
    // And the library's saved analysis is the command line's file.
    Handle h;
    plomert_settings s;
    plomert_settings_init(&s);
    s.k = 4;
    ASSERT_EQ(plomert_read_source(h.h, fx.dir.file("stereo.wav").c_str(), nullptr), PLOMERT_OK);
    ASSERT_EQ(plomert_analyse(h.h, &s), PLOMERT_OK);
    ASSERT_EQ(plomert_save_analysis(h.h, fx.dir.file("lib.npz").c_str()), PLOMERT_OK);
    // Byte equality also covers the container, so nothing in the file may depend on when or by
    // whom it was saved.
    EXPECT_EQ(testutil::readFile(fx.dir.file("lib.npz")), testutil::readFile(fx.dir.file("a.npz")));
}

// W, H and a plan set by hand, narrowed by keep and mute as --keep and
// --mute narrow a replayed plan.
TEST(Library, FactorsAndPlansSetByHand) {
    Fixture fx;
    Handle h;
    plomert_settings s;
    plomert_settings_init(&s);
    s.k = 3;
    const std::vector<double> v = valuesOf(fx.stereo);
    ASSERT_EQ(plomert_set_source(h.h, v.data(), v.size() / 2, 2, 22050.0), PLOMERT_OK);
    ASSERT_EQ(plomert_analyse(h.h, &s), PLOMERT_OK);
    const size_t bins = plomert_bins(h.h);
    const size_t frames = plomert_frames(h.h);
    // 1025 is 2048 / 2 + 1. For the frames, 13230 / 512 is 25 in integer division, and taking off
    // 4 leaves 21.
    EXPECT_EQ(bins, 1025u);
    EXPECT_EQ(frames, static_cast<size_t>(13230 / 512 - 4));
    EXPECT_EQ(plomert_components(h.h), 3);
    // Each W holds a value for every bin and component, and H one for every component and frame;
    // the getters are told the number of values, not of bytes.
    std::vector<double> W0(bins * 3), W1(bins * 3), H0(3 * frames);
    ASSERT_EQ(plomert_get_W(h.h, 0, W0.data(), W0.size()), PLOMERT_OK);
    ASSERT_EQ(plomert_get_W(h.h, 1, W1.data(), W1.size()), PLOMERT_OK);
    ASSERT_EQ(plomert_get_H(h.h, 0, H0.data(), H0.size()), PLOMERT_OK);
    EXPECT_NE(W0, W1);  // the channels differ
    // Ordered by falling energy of the envelopes.
    double e[3] = {0, 0, 0};
    // H is stored envelope by envelope: with 21 frames, envelope 2 starts at index 42.
    for (size_t r = 0; r < 3; ++r)
        for (size_t f = 0; f < frames; ++f)
            e[r] += H0[r * frames + f] * H0[r * frames + f];
    EXPECT_GE(e[0], e[1]);
    EXPECT_GE(e[1], e[2]);
    // A buffer one value short is refused, and so is channel 2 of a source whose channels are 0
    // and 1.
    EXPECT_EQ(plomert_get_W(h.h, 0, W0.data(), W0.size() - 1), PLOMERT_INVALID);
    EXPECT_EQ(plomert_get_W(h.h, 2, W0.data(), W0.size()), PLOMERT_INVALID);
    // The message belongs to the latest refusal, so it names the channel and not the short buffer.
    EXPECT_STREQ(plomert_message(h.h), "Error: channel 2 is out of 0-1.");

    // The identity plan of shapes 1 and 3 only (keep 1-3, mute 2) against
    // the same pairs set without them.
    Plan chosen;
    Plan direct;
    ASSERT_EQ(plomert_new_plan(h.h, &chosen.p), PLOMERT_OK);
    ASSERT_EQ(plomert_new_plan(h.h, &direct.p), PLOMERT_OK);
    // Pairs count components from 0, while keep and mute below count from 1. Muting component 2
    // therefore removes index 1 and leaves 0 and 2.
    const uint64_t all[3] = {0, 1, 2};
    const uint64_t two[2] = {0, 2};
    for (int u = 0; u < 2; ++u) {
        // The same array serves for shapes and envelopes, so each shape is paired with its own
        // envelope.
        ASSERT_EQ(plomert_plan_set_pairs(chosen.p, u, all, all, 3, 0), PLOMERT_OK);
        ASSERT_EQ(plomert_plan_set_pairs(direct.p, u, two, two, 2, 0), PLOMERT_OK);
    }
    const int keep[3] = {1, 2, 3};
    const int mute[1] = {2};
    ASSERT_EQ(plomert_plan_keep(chosen.p, keep, 3), PLOMERT_OK);
    ASSERT_EQ(plomert_plan_mute(chosen.p, mute, 1), PLOMERT_OK);
    const size_t n = plomert_source_frames(h.h);
    std::vector<double> a(2 * n), b(2 * n);
    ASSERT_EQ(plomert_render(h.h, chosen.p, nullptr, a.data(), n), PLOMERT_OK);
    ASSERT_EQ(plomert_render(h.h, direct.p, nullptr, b.data(), n), PLOMERT_OK);
    // Exact equality is asked for: pairs dropped by keep and mute must leave the same sums, added
    // in the same order, as pairs that were never set.
    EXPECT_EQ(a, b);
    // The identity plan of every component nearly gives the source back (the
    // soft masks sum to one, --ola-normalise makes the overlap-add's gain
    // one), away from the edges the frames do not cover.
    s.ola_normalise = 1;
    // The render below is given no settings, so the changed one is handed over with a new
    // analysis.
    ASSERT_EQ(plomert_analyse(h.h, &s), PLOMERT_OK);
    Plan identity;
    ASSERT_EQ(plomert_new_plan(h.h, &identity.p), PLOMERT_OK);
    for (int u = 0; u < 2; ++u)
        ASSERT_EQ(plomert_plan_set_pairs(identity.p, u, all, all, 3, 0), PLOMERT_OK);
    ASSERT_EQ(plomert_render(h.h, identity.p, nullptr, a.data(), n), PLOMERT_OK);
    double err = 0, ref = 0;
    // Leaves out 2048 frames at each end, which is 4096 interleaved values. The error is measured
    // against the energy of the same stretch of the source.
    for (size_t i = 2 * 2048; i < 2 * (n - 2048); ++i) {
        err += (a[i] - v[i]) * (a[i] - v[i]);
        ref += v[i] * v[i];
    }
    // The energy of the difference must stay below one hundredth of the source's, 20 dB down.
    EXPECT_LT(err, 1e-2 * ref) << err << " " << ref;
    // A pair beyond the components is refused when rendered.
    const uint64_t beyond[1] = {3};
    // Replaces the three pairs of unit 1 by one whose shape index 3 is just past 0-2. The call
    // itself succeeds, and the message below counts this pair as number 0.
    ASSERT_EQ(plomert_plan_set_pairs(identity.p, 1, beyond, all, 1, 0), PLOMERT_OK);
    EXPECT_EQ(plomert_render(h.h, identity.p, nullptr, a.data(), n), PLOMERT_INVALID);
    EXPECT_STREQ(plomert_message(h.h),
                 "Error: pair 0 of unit 1 names a component beyond the 3 shapes and 3 envelopes.");
    // The buffer is declared one frame too short for the source.
    EXPECT_EQ(plomert_render(h.h, direct.p, nullptr, a.data(), n - 1), PLOMERT_INVALID);
    const int nine[1] = {9};
    // Component 9 is a valid number for the call, which knows only the general range; it fails at
    // the render, where three components exist.
    ASSERT_EQ(plomert_plan_keep(direct.p, nine, 1), PLOMERT_OK);
    EXPECT_EQ(plomert_render(h.h, direct.p, nullptr, a.data(), n), PLOMERT_INVALID);
    EXPECT_STREQ(plomert_message(h.h), "Error: option --keep: component 9 is out of 1-3.");
}

// Two handles analysing and rendering at once in two threads give the
// bytes each gives alone.
TEST(Library, TwoHandlesInTwoThreadsGiveTheirOwnBytes) {
    Fixture fx;
    struct Job {
        std::string source;
        const char* operation;
        uint32_t seed;
        std::string out;
    };
    const Job jobs[2] = {{fx.dir.file("stereo.wav"), "scr", 3, "a"},
                         {fx.dir.file("mono.wav"), "cscr", 9, "b"}};
    // Returns a flag instead of asserting, because a fatal assertion cannot be used in a function
    // that returns a value. The chain stops at the first call that fails.
    auto run = [&](const Job& j, const std::string& path) {
        Handle h;
        plomert_settings s;
        plomert_settings_init(&s);
        s.k = 5;
        s.seed = j.seed;
        s.operation = j.operation;
        // Each handle also has worker threads of its own, so the two runs together exercise
        // threads within threads.
        s.threads = 2;
        Plan plan;
        const bool ok =
            plomert_read_source(h.h, j.source.c_str(), &s) == PLOMERT_OK &&
            plomert_analyse(h.h, &s) == PLOMERT_OK &&
            plomert_make_plan(h.h, j.operation, 0.8, j.seed, 1, &plan.p) == PLOMERT_OK &&
            plomert_render_file(h.h, plan.p, &s, path.c_str()) == PLOMERT_OK;
        return ok;
    };
    // The reference files are made one after the other, before any thread of the test starts.
    for (const Job& j : jobs)
        ASSERT_TRUE(run(j, fx.dir.file(j.out + "_alone.wav")));
    // A clash between threads need not show in one attempt, so the pair is run three times.
    for (int round = 0; round < 3; ++round) {
        // Each thread writes its own element, and both are read only after the joins.
        bool ok[2] = {false, false};
        std::thread t0([&] { ok[0] = run(jobs[0], fx.dir.file("a_together.wav")); });
        std::thread t1([&] { ok[1] = run(jobs[1], fx.dir.file("b_together.wav")); });
        t0.join();
        t1.join();
        ASSERT_TRUE(ok[0] && ok[1]);
        for (const Job& j : jobs)
            EXPECT_EQ(testutil::readFile(fx.dir.file(j.out + "_together.wav")),
                      testutil::readFile(fx.dir.file(j.out + "_alone.wav")))
                << j.out << " round " << round;
    }
}

// Records the reports of a run and decides when to stop it. The callback gets no more than a
// context pointer, so this object is passed as that.
struct Heard {
    std::vector<int> stages;
    std::vector<double> fractions;
    int cancelAfter = -1;  // reports before cancelling; -1: never
    // Static, so that its address fits the plain function pointer in the settings; the object
    // comes back through context.
    static int take(void* context, int stage, int, double fraction) {
        Heard& h = *static_cast<Heard*>(context);
        h.stages.push_back(stage);
        h.fractions.push_back(fraction);
        // The report has been stored by now, so cancelAfter 0 stops at the first one (1 > 0) and 5
        // at the sixth. With -1 the first test fails and the run goes on.
        return h.cancelAfter >= 0 && static_cast<int>(h.stages.size()) > h.cancelAfter ? 1 : 0;
    }
};

// The callback hears every stage from 0 to 1; returning non-zero or
// setting the flag cancels, and the handle is usable afterwards.
TEST(Library, ProgressAndCancellation) {
    Fixture fx;
    Handle h;
    const std::vector<double> v = valuesOf(fx.stereo);
    ASSERT_EQ(plomert_set_source(h.h, v.data(), v.size() / 2, 2, 22050.0), PLOMERT_OK);
    plomert_settings s;
    plomert_settings_init(&s);
    s.k = 3;
    Heard heard;
    s.progress = &Heard::take;
    s.progress_context = &heard;
    ASSERT_EQ(plomert_analyse(h.h, &s), PLOMERT_OK);
    ASSERT_FALSE(heard.stages.empty());
    EXPECT_EQ(heard.stages.front(), PLOMERT_STAGE_SOURCE);
    EXPECT_EQ(heard.fractions.front(), 0.0);
    EXPECT_EQ(heard.fractions.back(), 1.0);
    size_t ones = 0;
    // Starts at the second report, the first being known to be 0. A fraction may fall only when it
    // falls to 0, which begins another factorisation; otherwise it must not go back.
    for (size_t i = 1; i < heard.fractions.size(); ++i) {
        if (heard.fractions[i] != 0.0) {
            EXPECT_GE(heard.fractions[i], heard.fractions[i - 1]) << i;
        }
        ones += heard.fractions[i] == 1.0 ? 1 : 0;
    }
    EXPECT_EQ(ones, 2u);  // each channel's factorisation ends once
    Plan plan;
    ASSERT_EQ(plomert_make_plan(h.h, "scr", 0.8, 1, 1, &plan.p), PLOMERT_OK);
    const size_t n = plomert_source_frames(h.h);
    std::vector<float> out(2 * n);
    // Assigned in place, so s.progress_context still points to the object that receives the next
    // reports.
    heard = Heard{};
    ASSERT_EQ(plomert_render_float(h.h, plan.p, &s, out.data(), n), PLOMERT_OK);
    EXPECT_EQ(heard.stages.front(), PLOMERT_STAGE_RENDER);
    EXPECT_EQ(heard.fractions.back(), 1.0);

    // Cancelled at each report in turn.
    for (int after : {0, 1, 5, 40}) {
        SCOPED_TRACE(after);
        heard = Heard{};
        // Stops at the 1st, 2nd, 6th and 41st report, so an analysis has to make at least 41 of
        // them for the last case to be cancelled.
        heard.cancelAfter = after;
        EXPECT_EQ(plomert_analyse(h.h, &s), PLOMERT_CANCELLED);
        EXPECT_STREQ(plomert_message(h.h), "Error: cancelled.");
        // A cancelled analysis leaves no factors, not even those of the successful one before it.
        // The plan made from those can then no longer be rendered.
        EXPECT_EQ(plomert_components(h.h), 0);
        EXPECT_EQ(plomert_render(h.h, plan.p, nullptr, nullptr, 0), PLOMERT_INVALID);
    }
    // By the flag, before anything starts.
    volatile int flag = 1;
    // Without the callback the flag alone can cancel; heard would still stop at its 41st report.
    s.progress = nullptr;
    s.cancel = &flag;
    EXPECT_EQ(plomert_analyse(h.h, &s), PLOMERT_CANCELLED);
    // The settings hold the flag's address, so clearing it is enough for the same settings to run
    // through.
    flag = 0;
    EXPECT_EQ(plomert_analyse(h.h, &s), PLOMERT_OK);
}

// Refusals: each a status and the tool's message, nothing printed.
TEST(Library, ErrorsAreStatusesAndMessages) {
    Fixture fx;
    Handle h;
    plomert_settings s;
    plomert_settings_init(&s);
    std::string message;
    const std::string missing = fx.dir.file("missing.wav");
    // The read runs inside the capture to show that its failure reaches the caller by status and
    // message, with nothing on standard output.
    const std::string streams = testutil::captureStdout([&] {
        EXPECT_EQ(plomert_read_source(h.h, missing.c_str(), nullptr), PLOMERT_ERROR);
        message = plomert_message(h.h);
    });
    EXPECT_EQ(streams, "");
    EXPECT_EQ(message, "Couldn't open sound file.");
    // The failed read has left the handle without a source. Calling in the wrong order counts as
    // invalid use, unlike a file that cannot be opened.
    EXPECT_EQ(plomert_analyse(h.h, &s), PLOMERT_INVALID);
    EXPECT_STREQ(plomert_message(h.h), "Error: no source is set.");
    const std::vector<double> v = valuesOf(fx.mono);
    // Each call has one thing wrong: no samples for 5 frames, no channels, a rate of zero.
    EXPECT_EQ(plomert_set_source(h.h, nullptr, 5, 1, 22050.0), PLOMERT_INVALID);
    EXPECT_EQ(plomert_set_source(h.h, v.data(), v.size(), 0, 22050.0), PLOMERT_INVALID);
    EXPECT_EQ(plomert_set_source(h.h, v.data(), v.size(), 1, 0.0), PLOMERT_INVALID);
    std::vector<double> bad = v;
    // One value that is not a number, among good ones, is enough for a refusal.
    bad[100] = NAN;
    EXPECT_EQ(plomert_set_source(h.h, bad.data(), bad.size(), 1, 22050.0), PLOMERT_INVALID);
    // 600 s is the limit: the last frame allowed, then one more.
    std::vector<double> quiet(600 * 10 + 1, 0.0);
    // At 10 frames a second the limit falls at 6000 frames, which keeps the buffer small: 6001
    // frames would last 600.1 s.
    EXPECT_EQ(plomert_set_source(h.h, quiet.data(), 6000, 1, 10.0), PLOMERT_OK);
    EXPECT_EQ(plomert_set_source(h.h, quiet.data(), 6001, 1, 10.0), PLOMERT_TOO_LONG);
    EXPECT_STREQ(plomert_message(h.h), "Error: maximum file length allowed is 600 seconds.");
    // A usable source replaces the quiet one, so that the refusals below are caused by the
    // settings.
    ASSERT_EQ(plomert_set_source(h.h, v.data(), v.size(), 1, 22050.0), PLOMERT_OK);

    // One change to settings that are otherwise accepted, with the status and text it must lead
    // to. The change is a plain function pointer, so the lambdas can capture nothing.
    struct SettingCase {
        const char* name;
        void (*change)(plomert_settings*);
        int status;
        const char* message;
    };
    // k is tried just outside both ends of its range and the overlap just above its limit. The
    // last two give PLOMERT_ERROR because they fail against the input: 0.00001 s at 22050 Hz is
    // about 0.2 samples, and no target has been set.
    const SettingCase cases[] = {
        {"k0", [](plomert_settings* x) { x->k = 0; }, PLOMERT_INVALID,
         "Error: parameter k not valid (range: 1-1000)."},
        {"k1001", [](plomert_settings* x) { x->k = 1001; }, PLOMERT_INVALID,
         "Error: parameter k not valid (range: 1-1000)."},
        {"overlap", [](plomert_settings* x) { x->overlap = 0.81; }, PLOMERT_INVALID,
         "Error: parameter v not valid (range: 0-0.8)."},
        {"operation", [](plomert_settings* x) { x->operation = "scramble"; }, PLOMERT_INVALID,
         "Error: wrong operation name."},
        {"level", [](plomert_settings* x) { x->level = "loud"; }, PLOMERT_INVALID,
         "Error: option --level takes peak, source or none."},
        {"window", [](plomert_settings* x) { x->window = 0.00001; }, PLOMERT_ERROR,
         "Error: analysis window too short (option -w must give at least 2 samples)."},
        {"xsynth", [](plomert_settings* x) { x->operation = "xsynth"; }, PLOMERT_ERROR,
         "Error: cross-synthesis requires a target sound file (option -t)."},
    };
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(c.name);
        plomert_settings x;
        // Filled afresh for each case, so that no change carries over. k is set before the change
        // is applied, since two of the cases replace it.
        plomert_settings_init(&x);
        x.k = 3;
        c.change(&x);
        EXPECT_EQ(plomert_analyse(h.h, &x), c.status);
        EXPECT_STREQ(plomert_message(h.h), c.message);
    }
    Plan plan;
    // None of the refused analyses may have left factors behind, so there is nothing to plan from.
    EXPECT_EQ(plomert_make_plan(h.h, "scr", 0.8, 1, 1, &plan.p), PLOMERT_INVALID);
    EXPECT_STREQ(plomert_message(h.h), "Error: nothing is analysed yet.");
    // A refused call must leave the caller's pointer null.
    EXPECT_EQ(plan.p, nullptr);

    // The one-to-one matching needs k <= c.
    s.k = 5;
    s.c = 4;
    s.operation = "xsynth_inj";
    ASSERT_EQ(plomert_read_target(h.h, fx.dir.file("target.wav").c_str(), nullptr), PLOMERT_OK);
    // The analysis accepts k 5 with c 4, because the restriction belongs to the plan: five shapes
    // cannot each have a partner of their own among four. The same factors still serve plain
    // xsynth below.
    ASSERT_EQ(plomert_analyse(h.h, &s), PLOMERT_OK);
    EXPECT_EQ(plomert_make_plan(h.h, "xsynth_inj", 0.8, 1, 1, &plan.p), PLOMERT_ERROR);
    EXPECT_STREQ(plomert_message(h.h), "Error: injective mapping only possible if k <= c.");
    // Variations count from 1, so 0 is refused.
    EXPECT_EQ(plomert_make_plan(h.h, "xsynth", 0.8, 1, 0, &plan.p), PLOMERT_INVALID);
    ASSERT_EQ(plomert_make_plan(h.h, "xsynth", 0.8, 1, 1, &plan.p), PLOMERT_OK);
    // A file that cannot be written: the tool's message and the reason.
    const std::string nowhere = fx.dir.file("no/such/out.wav");
    EXPECT_EQ(plomert_render_file(h.h, plan.p, &s, nowhere.c_str()), PLOMERT_ERROR);
    EXPECT_EQ(std::string(plomert_message(h.h)),
              "Couldn't create sound file.\nplomert: " + nowhere + ": No such file or directory");
    // The transcript keeps the progress lines of the call, apart from the message that holds its
    // error.
    EXPECT_NE(std::string(plomert_transcript(h.h)).find("Writing output to: " + nowhere + "..."),
              std::string::npos);
    EXPECT_STREQ(plomert_status_name(PLOMERT_CANCELLED), "PLOMERT_CANCELLED");
    EXPECT_STREQ(plomert_version(), "0.1");
}

// The writer's settings (--bits, --level, --dither, --format) reach the
// library's file as they reach the command line's.
TEST(Library, WrittenFilesTakeTheWritersSettings) {
    // Each case states one option twice, as the tool's arguments and as a change to the settings,
    // and both must lead to the same file.
    Fixture fx;
    struct WriterCase {
        std::vector<std::string> args;
        void (*change)(plomert_settings*);
    };
    const WriterCase cases[] = {
        {{"--dither"}, [](plomert_settings* x) { x->dither = 1; }},
        {{"--bits", "24"}, [](plomert_settings* x) { x->bits = 24; }},
        {{"--level", "source"}, [](plomert_settings* x) { x->level = "source"; }},
        {{"--format", "aiff"}, [](plomert_settings* x) { x->format = "aiff"; }},
    };
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(testutil::joinedArgs(c.args));
        // The extension .out goes with every case, so the container is chosen by the option and
        // not by the name.
        std::vector<std::string> args = {"-i", "stereo.wav", "-k", "3", "-o", "cli.out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(testutil::runTool(args, fx.dir.path()).status, 0);
        Handle h;
        plomert_settings s;
        plomert_settings_init(&s);
        s.k = 3;
        c.change(&s);
        Plan plan;
        ASSERT_EQ(plomert_read_source(h.h, fx.dir.file("stereo.wav").c_str(), &s), PLOMERT_OK);
        ASSERT_EQ(plomert_analyse(h.h, &s), PLOMERT_OK);
        // The tool was given no operation, factor or seed, so these values have to equal its
        // defaults; if a default changes, they must follow.
        ASSERT_EQ(plomert_make_plan(h.h, "scr", 0.8, 1, 1, &plan.p), PLOMERT_OK);
        const std::string out = fx.dir.file("lib.out");
        ASSERT_EQ(plomert_render_file(h.h, plan.p, &s, out.c_str()), PLOMERT_OK)
            << plomert_message(h.h);
        // With dither on, equality also requires the same noise in both files.
        EXPECT_EQ(testutil::readFile(out), testutil::readFile(fx.dir.file("cli.out")));
    }
}

// Samples of three channels whose channels all differ: the first two are
// processed, with the reader's warning, and the file written is the
// command line's of the same three-channel file.
TEST(Library, AThirdChannelIsDroppedAsTheToolDropsIt) {
    Fixture fx;
    const size_t frames = fx.stereo.size() / 2;
    std::vector<int16_t> three(3 * frames);
    for (size_t f = 0; f < frames; ++f) {
        three[3 * f] = fx.stereo[2 * f];
        three[3 * f + 1] = fx.stereo[2 * f + 1];
        // The third channel is the target's first. The target's 11025 frames are fewer than the
        // 13230 needed, so the index wraps: frame 11025 gives 22050 % 22050 = 0. The target's size
        // is even, so the index stays on the first channel.
        three[3 * f + 2] = fx.target[2 * f % fx.target.size()];
    }
    testutil::writeWav16(fx.dir.file("three.wav"), 22050, 3, three);
    ASSERT_EQ(
        testutil::runTool({"-i", "three.wav", "-k", "3", "-o", "cli.wav"}, fx.dir.path()).status,
        0);
    Handle h;
    plomert_settings s;
    plomert_settings_init(&s);
    s.k = 3;
    const std::vector<double> v = valuesOf(three);
    // All three channels are passed in; the count is again in frames.
    ASSERT_EQ(plomert_set_source(h.h, v.data(), frames, 3, 22050.0), PLOMERT_OK);
    EXPECT_EQ(plomert_source_channels(h.h), 2);
    // Dropping a channel is no failure, so the notice is found in the transcript of a call that
    // returned PLOMERT_OK.
    EXPECT_NE(std::string(plomert_transcript(h.h))
                  .find("Warning: source has 3 channels; only the first two are processed."),
              std::string::npos);
    ASSERT_EQ(plomert_analyse(h.h, &s), PLOMERT_OK);
    Plan plan;
    ASSERT_EQ(plomert_make_plan(h.h, "scr", 0.8, 1, 1, &plan.p), PLOMERT_OK);
    const std::string out = fx.dir.file("lib.wav");
    ASSERT_EQ(plomert_render_file(h.h, plan.p, &s, out.c_str()), PLOMERT_OK);
    // The command line read three channels from a file and the library took them as samples, so
    // this also shows that both drop the same one.
    EXPECT_EQ(testutil::readFile(out), testutil::readFile(fx.dir.file("cli.wav")));
}

// keep and mute take component numbers 1-1000, each end with its first
// refused neighbour; the pairs' calls their unit and buffer sizes. Each
// refusal is a status and the plan's message.
TEST(Library, PlanCallsCheckTheirArguments) {
    Fixture fx;
    Handle h;
    plomert_settings s;
    plomert_settings_init(&s);
    s.k = 3;
    const std::vector<double> v = valuesOf(fx.stereo);
    ASSERT_EQ(plomert_set_source(h.h, v.data(), v.size() / 2, 2, 22050.0), PLOMERT_OK);
    ASSERT_EQ(plomert_analyse(h.h, &s), PLOMERT_OK);
    struct ChoiceCase {
        int component;
        int status;
    };
    // 1000 is accepted although the analysis has three components, as the call checks the general
    // range and leaves the rest to the render.
    const ChoiceCase choices[] = {{-1, PLOMERT_INVALID},
                                  {0, PLOMERT_INVALID},
                                  {1, PLOMERT_OK},
                                  {1000, PLOMERT_OK},
                                  {1001, PLOMERT_INVALID}};
    for (bool keep : {true, false}) {
        for (const ChoiceCase& c : choices) {
            SCOPED_TRACE(std::string(keep ? "keep " : "mute ") + std::to_string(c.component));
            // A new plan for each value, so that the message checked below cannot be left over
            // from an earlier refusal.
            Plan p;
            ASSERT_EQ(plomert_new_plan(h.h, &p.p), PLOMERT_OK);
            const int status = keep ? plomert_plan_keep(p.p, &c.component, 1)
                                    : plomert_plan_mute(p.p, &c.component, 1);
            EXPECT_EQ(status, c.status);
            // Plans carry a message of their own, apart from the handle's, and it is empty after a
            // call that succeeded.
            EXPECT_EQ(std::string(plomert_plan_message(p.p)),
                      c.status == PLOMERT_OK
                          ? ""
                          : std::string("Error: option --") + (keep ? "keep" : "mute") +
                                " takes component numbers from 1 to 1000.");
        }
    }
    Plan p;
    ASSERT_EQ(plomert_new_plan(h.h, &p.p), PLOMERT_OK);
    // A null list is refused when it claims an entry, and a null plan even with an empty list.
    EXPECT_EQ(plomert_plan_keep(p.p, nullptr, 1), PLOMERT_INVALID);
    EXPECT_EQ(plomert_plan_keep(nullptr, nullptr, 0), PLOMERT_INVALID);
    const uint64_t pairs[2] = {0, 1};
    // Only unit 1 gets pairs; the counts at the end of the test rely on that.
    EXPECT_EQ(plomert_plan_set_pairs(p.p, 1, pairs, pairs, 2, 0), PLOMERT_OK);
    EXPECT_STREQ(plomert_plan_message(p.p), "");
    // The nearest numbers on either side of the units 0 and 1.
    for (int unit : {-1, 2}) {
        EXPECT_EQ(plomert_plan_set_pairs(p.p, unit, pairs, pairs, 2, 0), PLOMERT_INVALID);
        EXPECT_EQ(std::string(plomert_plan_message(p.p)),
                  "Error: unit " + std::to_string(unit) + " is out of 0-1.");
    }
    EXPECT_EQ(plomert_plan_set_pairs(p.p, 0, nullptr, pairs, 2, 0), PLOMERT_INVALID);
    uint64_t shapes[2];
    uint64_t envelopes[2];
    // Room for one pair is refused when the unit has two, and the message gives both numbers. The
    // next call, with room for two, succeeds.
    EXPECT_EQ(plomert_plan_get_pairs(p.p, 1, shapes, envelopes, 1), PLOMERT_INVALID);
    EXPECT_STREQ(plomert_plan_message(p.p), "Error: the buffers hold 1 pairs and the unit 2.");
    ASSERT_EQ(plomert_plan_get_pairs(p.p, 1, shapes, envelopes, 2), PLOMERT_OK);
    EXPECT_EQ(shapes[1], 1u);
    EXPECT_EQ(plomert_plan_pairs(p.p, 1), 2u);
    // Unit 0 was named only in the call with a null list, and that refusal must not have left
    // pairs behind.
    EXPECT_EQ(plomert_plan_pairs(p.p, 0), 0u);
    // Without a plan there is nowhere to keep a message, so a null pointer gets this text instead.
    EXPECT_STREQ(plomert_plan_message(nullptr), "Error: no plan.");
}

}  // namespace
