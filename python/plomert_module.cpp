// The Python module `plomert`: libplomert's C interface on numpy arrays.
// Sounds are (frames, channels) or (frames,) arrays of float64 or float32,
// as soundfile.read gives them, with their rate; results come back in the
// same shape and type. The keyword arguments are the command line's
// settings and defaults (k, c, window for -w, overlap for -v, operation for
// -p, factor for -f, seed, stereo_link, pad, ola_normalise, threads,
// any_pcm, bits, level, dither, format). Analysis and rendering run
// without the GIL; a failure raises plomert.Error (plomert.Cancelled when
// cancelled, ValueError for a bad argument) with the tool's message.
#include <plomert/plomert.h>
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// Both pointers are borrowed from the static exception objects that the module's initialisation
// creates, and stay null until it has run. check() reads them on a failure, so the initialisation
// must set them before it can make a call that may fail.
PyObject* errorType = nullptr;
PyObject* cancelledType = nullptr;

// Raises the exception of a failed call, with the handle's message (the
// plan's for a call on a plan).
void check(int status, plomert_handle* h, const plomert_plan* plan = nullptr) {
    // Success returns before a message is fetched, so the text below is built only for a failure.
    if (status == PLOMERT_OK)
        return;
    // The handle takes precedence over the plan, so a call on a plan passes a null handle to get
    // the plan's message. With neither, the bare name of the status has to do.
    const std::string message = h != nullptr      ? plomert_message(h)
                                : plan != nullptr ? plomert_plan_message(plan)
                                                  : plomert_status_name(status);
    // A bad argument becomes Python's ValueError, which is not derived from plomert.Error: an
    // except clause for Error alone does not catch it.
    if (status == PLOMERT_INVALID)
        throw py::value_error(message);
    // error_already_set takes over the Python error that is pending when it is constructed, so the
    // error must be set first. Both steps need the GIL, hence check() is called only after a
    // released section has ended.
    PyErr_SetString(status == PLOMERT_CANCELLED ? cancelledType : errorType, message.c_str());
    throw py::error_already_set();
}

// A sound as the C interface takes it: C-ordered float64 (float32 widens
// exactly), frames x channels.
struct Samples {
    // May be the caller's own array rather than a copy, when that is already C-ordered float64. A
    // pointer from data() is good only while this object, or the one it was moved into, holds the
    // array.
    py::array_t<double, py::array::c_style | py::array::forcecast> values;
    size_t frames = 0;
    int channels = 1;
    bool mono = false;    // given as one dimension
    bool single = false;  // given as float32
};

// Checks the type, converts, then reads the shape. A (1000,) array gives 1000 frames, 1 channel
// and mono set; a (1000, 1) array gives the same counts with mono clear, which lets render()
// return each in its own shape.
Samples samplesOf(const py::array& y) {
    Samples s;
    // Noted from the array as given, since after the conversion below the values are float64 in
    // either case.
    s.single = y.dtype().is(py::dtype::of<float>());
    // This test has to come before the conversion: forcecast would turn integers into doubles
    // without complaint, and PCM values would then pass as samples without being scaled.
    if (!s.single && !y.dtype().is(py::dtype::of<double>()))
        throw py::type_error("plomert: the samples must be float64 or float32");
    // Brings strided, transposed or Fortran-ordered input into row order, so that frame f, channel
    // c lies at f * channels + c, the layout the C calls are handed as a bare pointer.
    s.values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(y);
    if (s.values.ndim() == 1) {
        s.mono = true;
        s.frames = static_cast<size_t>(s.values.shape(0));
    } else if (s.values.ndim() == 2) {
        s.frames = static_cast<size_t>(s.values.shape(0));
        s.channels = static_cast<int>(s.values.shape(1));
    } else {
        throw py::value_error("plomert: the samples must be (frames,) or (frames, channels)");
    }
    return s;
}

// The settings of a call, and a Python progress callback the C callback
// hands on to, with the GIL taken back for it.
struct Settings {
    // The C struct holds plain pointers to the strings below and to this object. They are set by
    // get() alone, so a Settings must not be moved or have its strings changed between get() and
    // the end of the call that uses the result.
    plomert_settings s{};
    std::string operation = "scr";
    std::string level = "peak";
    std::string format = "wav";
    py::object progress = py::none();
    // Carries a Python exception across the C library: heard() stores it, and check() throws it
    // once the C call has returned.
    std::optional<py::error_already_set> raised;

    // The library's defaults go in first, so takeKeywords() has to overwrite only what the caller
    // named.
    Settings() { plomert_settings_init(&s); }
    // Refreshes each pointer from its owner and returns the struct inside this object. Call it
    // again after any change to operation, level, format or progress, because assigning to a
    // string can move its characters.
    const plomert_settings* get() {
        s.operation = operation.c_str();
        s.level = level.c_str();
        s.format = format.c_str();
        // Without a Python callback the library gets a null one, which spares it a call that would
        // have to take the GIL for nothing.
        s.progress = progress.is_none() ? nullptr : &Settings::heard;
        s.progress_context = this;
        return &s;
    }
    // The C side of the progress callback: context is the Settings that get() stored. It returns 1
    // to ask for a stop and 0 to go on. A callback that returns nothing yields None, which is
    // false, so the work continues.
    static int heard(void* context, int stage, int channel, double fraction) {
        Settings& self = *static_cast<Settings*>(context);
        // Declared before the Python objects below, so it is destroyed after them and their
        // reference counts change under the GIL. Taking it is also fine where the calling thread
        // already holds it, as when a sound is read from a file.
        py::gil_scoped_acquire gil;
        try {
            // Indexed by the stage number, so stage 2 is reported as "target". The numbers must
            // stay within 0 to 3; a further stage needs its name added here.
            static const char* const kStages[] = {"", "source", "target", "render"};
            const py::object stop = self.progress(kStages[stage], channel, fraction);
            return py::bool_(stop) ? 1 : 0;
        } catch (py::error_already_set& e) {
            // A C++ exception must not unwind through the C library's frames, so it is kept here
            // and the library is only told to stop. The catch also covers a result whose truth
            // value cannot be taken.
            self.raised = std::move(e);
            return 1;
        }
    }
    // The callback's own exception, when it raised one, else the call's.
    void check(int status, plomert_handle* h) {
        // Looked at before the status: after heard() has stored an exception the status can tell
        // only that the call was stopped, while the caller needs the error raised in the callback.
        if (raised)
            throw *raised;
        ::check(status, h);
    }
};

struct Handle {
    // Initialised before the constructor's body runs, which is why the body can test it. When the
    // body throws, the destructor does not run, so a null handle is not passed to plomert_destroy
    // from here.
    plomert_handle* h = plomert_create();
    Handle() {
        if (h == nullptr)
            throw std::bad_alloc();
    }
    ~Handle() { plomert_destroy(h); }
    // Copying is ruled out because two objects with the same handle would each destroy it. Sharing
    // goes through shared_ptr<Handle> instead.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// A plan together with a share in the handle it was made from, so Python may drop the Analysis and
// keep the plan. The destructor's body runs before the members are released, so the plan is
// destroyed while its handle still exists.
struct Plan {
    std::shared_ptr<Handle> owner;
    plomert_plan* p = nullptr;
    ~Plan() { plomert_plan_destroy(p); }
};

// A source or target: an array with its rate, or a file name.
void setSound(plomert_handle* h, const py::object& y, std::optional<double> rate, Settings& st,
              bool target, Samples* kept) {
    // For a file name the rate argument is ignored and kept is left as it was. A source read from
    // a file therefore keeps mono and single false, and renders by default as a (frames, channels)
    // array of float64.
    if (py::isinstance<py::str>(y)) {
        const std::string path = y.cast<std::string>();
        // Reading uses the call's settings, so the keywords must have been taken before this
        // function is called.
        const plomert_settings* s = st.get();
        const int status = target ? plomert_read_target(h, path.c_str(), s)
                                  : plomert_read_source(h, path.c_str(), s);
        check(status, h);
        return;
    }
    // An array carries no rate of its own, so a missing one is refused before the samples are
    // converted.
    if (!rate)
        throw py::value_error("plomert: samples need their rate");
    Samples s = samplesOf(y.cast<py::array>());
    const int status = target ? plomert_set_target(h, s.values.data(), s.frames, s.channels, *rate)
                              : plomert_set_source(h, s.values.data(), s.frames, s.channels, *rate);
    // Throws on failure, so kept is filled only for a sound the library has accepted.
    check(status, h);
    if (kept != nullptr)
        *kept = std::move(s);
}

class Analysis {
public:
    // Shared with each plan made from this analysis; the handle is destroyed when the last of them
    // goes.
    std::shared_ptr<Handle> handle = std::make_shared<Handle>();
    // Outlives the analysis step because defaultPlan() takes its operation, factor and seed from
    // here.
    Settings settings;
    bool mono = false;
    bool single = false;

    plomert_handle* h() const { return handle->h; }

    // Copies one factor matrix into a new array: which is 0 for W, 1 for H and 2 for the target's
    // W. With 513 bins, k = 3 and 100 frames, W is (513, 3) and H is (3, 100), so count is 1539 or
    // 300.
    py::array_t<double> factor(int channel, int which) {
        const size_t bins = plomert_bins(h());
        const size_t frames = plomert_frames(h());
        const size_t k = static_cast<size_t>(plomert_components(h()));
        const size_t c = static_cast<size_t>(plomert_target_components(h()));
        const std::vector<size_t> shape = which == 1   ? std::vector<size_t>{k, frames}
                                          : which == 2 ? std::vector<size_t>{bins, c}
                                                       : std::vector<size_t>{bins, k};
        py::array_t<double> out(shape);
        // The size of the buffer in values, not bytes, passed along with the pointer.
        const size_t count = shape[0] * shape[1];
        const int status = which == 0 ? plomert_get_W(h(), channel, out.mutable_data(), count)
                           : which == 1
                               ? plomert_get_H(h(), channel, out.mutable_data(), count)
                               : plomert_get_target_W(h(), channel, out.mutable_data(), count);
        check(status, h());
        return out;
    }

    // The owner is set before the plan is made, and the library writes the new plan straight into
    // p->p. If check() throws, the shared pointer cleans up whatever the Plan holds by then.
    std::shared_ptr<Plan> plan(const std::string& operation, double factor, uint32_t seed,
                               int variation) {
        auto p = std::make_shared<Plan>();
        p->owner = handle;
        check(plomert_make_plan(h(), operation.c_str(), factor, seed, variation, &p->p), h());
        return p;
    }

    std::shared_ptr<Plan> defaultPlan() {
        return plan(settings.operation, settings.s.factor, settings.s.seed, 1);
    }

    // Renders into a new array that the library fills directly. The settings of this call start
    // from the library's defaults with only the progress callback added; what was given to
    // analyse() matters here through the default plan.
    py::array render(std::shared_ptr<Plan> p, const py::object& progress, const py::object& dtype) {
        if (!p)
            p = defaultPlan();
        Settings st;
        st.progress = progress;
        const size_t frames = plomert_source_frames(h());
        const size_t channels = static_cast<size_t>(plomert_source_channels(h()));
        // Both conditions are needed: a one-dimensional result has room for one channel only, and
        // a one-channel sound given as (frames, 1) must come back with two dimensions.
        std::vector<size_t> shape = mono && channels == 1 ? std::vector<size_t>{frames}
                                                          : std::vector<size_t>{frames, channels};
        int status = PLOMERT_OK;
        // Without a dtype the result has the type the source was given in. Otherwise numpy
        // interprets the argument, so both np.float32 and the string "float32" select the float
        // branch.
        const bool asFloat =
            dtype.is_none() ? single : py::dtype::from_args(dtype).is(py::dtype::of<float>());
        if (asFloat) {
            py::array_t<float> out(shape);
            // The data pointer and the settings are fetched while the GIL is held, because the
            // released section below must not touch Python objects.
            float* data = out.mutable_data();
            const plomert_settings* s = st.get();
            {
                // The braces end the release before st.check(), which may raise a Python exception
                // and so needs the GIL back.
                py::gil_scoped_release release;
                status = plomert_render_float(h(), p->p, s, data, frames);
            }
            st.check(status, h());
            return out;
        }
        py::array_t<double> out(shape);
        double* data = out.mutable_data();
        const plomert_settings* s = st.get();
        {
            py::gil_scoped_release release;
            status = plomert_render(h(), p->p, s, data, frames);
        }
        st.check(status, h());
        return out;
    }
};

// Fills a call's settings from the keyword arguments.
void takeKeywords(Settings& st, const py::kwargs& kw) {
    // Numbers and flags go straight into the C struct, but operation, level and format go into the
    // strings of Settings, since the struct's pointers are set later by get(). Ranges are not
    // tested here. A name that matches nothing raises TypeError, so a misspelt setting cannot
    // quietly leave its default in force.
    for (auto item : kw) {
        const std::string name = item.first.cast<std::string>();
        const py::handle v = item.second;
        plomert_settings& s = st.s;
        if (name == "k")
            s.k = v.cast<int>();
        else if (name == "c")
            s.c = v.cast<int>();
        else if (name == "window")
            s.window = v.cast<double>();
        else if (name == "overlap")
            s.overlap = v.cast<double>();
        else if (name == "operation")
            st.operation = v.cast<std::string>();
        else if (name == "factor")
            s.factor = v.cast<double>();
        else if (name == "seed")
            s.seed = v.cast<uint32_t>();
        else if (name == "stereo_link")
            s.stereo_link = v.cast<bool>() ? 1 : 0;
        else if (name == "pad")
            s.pad = v.cast<bool>() ? 1 : 0;
        else if (name == "ola_normalise")
            s.ola_normalise = v.cast<bool>() ? 1 : 0;
        else if (name == "threads")
            s.threads = v.cast<int>();
        else if (name == "any_pcm")
            s.any_pcm = v.cast<bool>() ? 1 : 0;
        else if (name == "bits")
            s.bits = v.cast<int>();
        else if (name == "level")
            st.level = v.cast<std::string>();
        else if (name == "dither")
            s.dither = v.cast<bool>() ? 1 : 0;
        else if (name == "format")
            st.format = v.cast<std::string>();
        else if (name == "progress")
            st.progress = py::reinterpret_borrow<py::object>(v);
        else
            throw py::type_error("plomert: unknown keyword argument '" + name + "'");
    }
}

// Runs in a fixed order: keywords, source, target, then the analysis or the loading of a saved
// one. The sound y is needed in both cases, as load replaces only the factorisation step.
std::unique_ptr<Analysis> analyse(const py::object& y, std::optional<double> rate,
                                  const py::object& target, std::optional<double> targetRate,
                                  const std::optional<std::string>& load, const py::kwargs& kw) {
    // On the heap from the start, so the address of its settings, which the C struct refers to as
    // callback context, does not change when the result is returned.
    auto a = std::make_unique<Analysis>();
    takeKeywords(a->settings, kw);
    Samples kept;
    setSound(a->h(), y, rate, a->settings, false, &kept);
    a->mono = kept.mono;
    a->single = kept.single;
    // An array target without its own rate takes the source's sr. If y is a file name and sr is
    // not given there is nothing to fall back on, so such a target needs target_sr.
    if (!target.is_none())
        setSound(a->h(), target, targetRate ? targetRate : rate, a->settings, true, nullptr);
    const plomert_settings* s = a->settings.get();
    int status = PLOMERT_OK;
    {
        py::gil_scoped_release release;
        status =
            load ? plomert_load_analysis(a->h(), load->c_str(), s) : plomert_analyse(a->h(), s);
    }
    a->settings.check(status, a->h());
    // The callback belongs to this call only. Dropping it keeps the Analysis from holding the
    // callable, and whatever it refers to, alive; render() takes a callback of its own.
    a->settings.progress = py::none();
    return a;
}

py::array transformWith(const char* operation, const py::object& y, std::optional<double> rate,
                        const py::object& target, std::optional<double> targetRate, py::kwargs kw) {
    // Overwrites an operation the caller may have passed, so the function's name decides. It
    // reaches the plan through the analysis's settings: "rank" here makes defaultPlan() build a
    // "rank" plan with the caller's factor and seed.
    kw["operation"] = operation;
    // Taken from the keywords because analyse() clears its copy, and the same callback should hear
    // the render stage too.
    const py::object progress = kw.contains("progress") ? kw["progress"] : py::none();
    std::unique_ptr<Analysis> a = analyse(y, rate, target, targetRate, std::nullopt, kw);
    return a->render(nullptr, progress, py::none());
}

}  // namespace

PYBIND11_MODULE(plomert, m) {
    m.doc() =
        "plomert: split each channel of a sound into k components by KL non-negative matrix "
        "factorisation, recombine their shapes and envelopes by a plan, resynthesise through a "
        "soft mask. The bytes of the command line for the same settings.";
    m.attr("__version__") = plomert_version();
    // Static, so the exception types outlive this function and the borrowed pointers set below
    // stay valid. Cancelled derives from Error, so catching Error also catches a cancelled call.
    static py::exception<std::runtime_error> error(m, "Error", PyExc_RuntimeError);
    static py::exception<std::runtime_error> cancelled(m, "Cancelled", error.ptr());
    errorType = error.ptr();
    cancelledType = cancelled.ptr();

    // The shared_ptr holder matches what plan() and new_plan() return, so Python and a running
    // render can own the same plan. No constructor is bound: scripts get a Plan from an Analysis.
    py::class_<Plan, std::shared_ptr<Plan>>(m, "Plan",
                                            "Which shape each envelope drives, per unit (a "
                                            "channel, or both channels when linked).")
        .def_property_readonly("units", [](const Plan& p) { return plomert_plan_units(p.p); })
        .def(
            "pairs",
            [](const Plan& p, int unit) {
                // The count is asked for first because both arrays must have exactly this size
                // when the library fills them.
                const size_t n = plomert_plan_pairs(p.p, unit);
                py::array_t<uint64_t> shapes(n), envelopes(n);
                check(plomert_plan_get_pairs(p.p, unit, shapes.mutable_data(),
                                             envelopes.mutable_data(), n),
                      nullptr, p.p);
                return py::make_tuple(shapes, envelopes);
            },
            py::arg("unit") = 0, "The unit's pairs: (shapes, envelopes), counted from 0.")
        .def(
            "set_pairs",
            [](Plan& p, int unit, std::vector<uint64_t> shapes, std::vector<uint64_t> envelopes,
               bool targetShapes) {
                // The C call takes a single count for both lists, so a shorter envelopes list
                // would be read past its end.
                if (shapes.size() != envelopes.size())
                    throw py::value_error("plomert: as many shapes as envelopes");
                check(plomert_plan_set_pairs(p.p, unit, shapes.data(), envelopes.data(),
                                             shapes.size(), targetShapes ? 1 : 0),
                      nullptr, p.p);
            },
            py::arg("unit"), py::arg("shapes"), py::arg("envelopes"),
            py::arg("target_shapes") = false)
        .def(
            "keep",
            [](Plan& p, std::vector<int> components) {
                // The numbers are passed on as given, counted from 1, whereas pairs() counts from
                // 0: the shape that pairs() shows as 2 is number 3 here and in mute().
                check(plomert_plan_keep(p.p, components.data(), components.size()), nullptr, p.p);
            },
            py::arg("components"), "Render only these shapes (numbers from 1), as --keep.")
        .def(
            "mute",
            [](Plan& p, std::vector<int> components) {
                check(plomert_plan_mute(p.p, components.data(), components.size()), nullptr, p.p);
            },
            py::arg("components"), "Leave out these shapes (numbers from 1), as --mute.");

    py::class_<Analysis>(m, "Analysis", "The factorisation of a sound's channels.")
        .def_property_readonly("channels",
                               [](const Analysis& a) { return plomert_source_channels(a.h()); })
        .def_property_readonly("frames",
                               [](const Analysis& a) { return plomert_source_frames(a.h()); })
        .def_property_readonly("rate", [](const Analysis& a) { return plomert_source_rate(a.h()); })
        .def_property_readonly("k", [](const Analysis& a) { return plomert_components(a.h()); })
        .def_property_readonly("bins", [](const Analysis& a) { return plomert_bins(a.h()); })
        .def_property_readonly("envelope_frames",
                               [](const Analysis& a) { return plomert_frames(a.h()); })
        .def_property_readonly(
            "transcript", [](const Analysis& a) { return std::string(plomert_transcript(a.h())); })
        .def(
            "W", [](Analysis& a, int channel) { return a.factor(channel, 0); },
            py::arg("channel") = 0, "Spectral shapes of a channel: (bins, k).")
        .def(
            "H", [](Analysis& a, int channel) { return a.factor(channel, 1); },
            py::arg("channel") = 0, "Envelopes of a channel: (k, frames).")
        .def(
            "target_W", [](Analysis& a, int channel) { return a.factor(channel, 2); },
            py::arg("channel") = 0, "The target's shapes after cross-synthesis: (bins, c).")
        .def(
            "save",
            [](Analysis& a, const std::string& path) {
                check(plomert_save_analysis(a.h(), path.c_str()), a.h());
            },
            py::arg("path"), "Saves the analysis as --analysis does (.npz).")
        .def("plan", &Analysis::plan, py::arg("operation") = "scr", py::arg("factor") = 0.8,
             py::arg("seed") = 1, py::arg("variation") = 1,
             "The plan of an operation, as the command line makes it with -p, -f, --seed and "
             "--variation from this analysis loaded from a file.")
        .def(
            "new_plan",
            [](Analysis& a) {
                // Set up as in Analysis::plan, with the handle shared before the library fills in
                // the pointer.
                auto p = std::make_shared<Plan>();
                p->owner = a.handle;
                check(plomert_new_plan(a.h(), &p->p), a.h());
                return p;
            },
            "An empty plan to fill with set_pairs.")
        .def("render", &Analysis::render, py::arg("plan") = py::none(),
             py::arg("progress") = py::none(), py::arg("dtype") = py::none(),
             "Renders a plan (the analysis's own operation, factor and seed when none): the "
             "source's shape, and its type unless dtype says float64 or float32, before the "
             "level rule a written file applies.")
        .def(
            "render_file",
            [](Analysis& a, const std::string& path, std::shared_ptr<Plan> p, py::kwargs kw) {
                // The default plan comes from the analysis's settings, before this call's keywords
                // are read. The keywords then fill a fresh Settings that governs the rendering and
                // the written file.
                if (!p)
                    p = a.defaultPlan();
                Settings st;
                takeKeywords(st, kw);
                const plomert_settings* s = st.get();
                int status = PLOMERT_OK;
                {
                    py::gil_scoped_release release;
                    status = plomert_render_file(a.h(), p->p, s, path.c_str());
                }
                st.check(status, a.h());
            },
            py::arg("path"), py::arg("plan") = py::none(),
            "Renders a plan and writes it as -o does (bits, level, dither, format).");

    m.def("analyse", &analyse, py::arg("y"), py::arg("sr") = py::none(),
          py::arg("target") = py::none(), py::arg("target_sr") = py::none(),
          py::arg("load") = py::none(),
          "Analyses y (an array with its rate sr, or a file name) with the command line's "
          "settings as keywords; load=PATH takes a saved analysis instead.");
    // Each row pairs the Python function's name with the operation name the library knows.
    const char* operations[][2] = {{"scramble", "scr"},
                                   {"constrained_scramble", "cscr"},
                                   {"rank", "rank"},
                                   {"xsynth", "xsynth"},
                                   {"xsynth_injective", "xsynth_inj"}};
    for (const auto& op : operations) {
        // The lambda captures this string by value because it is called long after the table and
        // the loop variable are gone.
        const std::string name = op[1];
        m.def(
            op[0],
            [name](const py::object& y, std::optional<double> sr, const py::object& target,
                   std::optional<double> targetSr, py::kwargs kw) {
                return transformWith(name.c_str(), y, sr, target, targetSr, std::move(kw));
            },
            py::arg("y"), py::arg("sr") = py::none(), py::arg("target") = py::none(),
            py::arg("target_sr") = py::none(),
            ("The whole transformation with -p " + name + " in one call.").c_str());
    }
}
