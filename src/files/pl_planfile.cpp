/*
 * Turns plan records into JSON text and back, and decides whether a stored plan fits the present
 * run. Reading goes from pl_readPlanFile to pl_parsePlanFile and on to helpers that check ranges
 * before a record is accepted. The result feeds pl_takePlanSettings, which fills in what the
 * command line left open, and pl_checkPlanFile, which compares it with the run and is also where a
 * failed read gets reported. Writing goes from pl_writePlanFile through pl_planFileText. Component
 * numbers count from 1 in the file and from 0 in memory.
 */
#include "pl_planfile.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

#include "pf_files.h"
#include "pf_temporary.h"
#include "pl_optionTable.h"
#include "pl_geometry.h"
#include "status.h"

namespace {

using Json = nlohmann::ordered_json;

// No plan file nests deeper (root, variations, a variation, its plans, a
// plan, its pairs, a pair) or holds more values (1000 variations of two
// plans of 1000 pairs, with room): a document beyond either is refused
// before it is built.
constexpr size_t kMaxDepth = 8;
// Lists and objects count as values too, so a pair is three: 1000 variations of two plans of 1000
// pairs come to 6000000 before the rest is added.
constexpr size_t kMaxValues = 8000000;
// The messages that refuse a bad count or component number spell out 1-1000, so a change to this
// limit or the next must reach those texts as well.
constexpr int kMaxVariations = kMaxPlanVariations;
constexpr int kMaxComponents = 1000;

// Counts depth and values while the parser reads, and stops it at a limit
// or at a key given twice in one object (which the document would read as
// the last one given).
class Limits : public nlohmann::json_sax<Json> {
public:
    // The first callback to return false ends the parse, so at most one of the three reasons is
    // set. pl_parsePlanFile reads them afterwards to choose its message and falls back on
    // errorByte.
    bool tooDeep = false;
    bool tooMany = false;
    size_t errorByte = 0;
    std::string duplicate;  // what is given twice, and where

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& name) override { return keyed(name); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        errorByte = position;
        return false;
    }

private:
    // An open object or array, and where it stands in the one around it.
    struct Open {
        // Says what this level is; key or index says where it hangs in its parent, and which of
        // the two is valid depends on the parent's kind.
        bool object = false;
        std::string key;                       // its member name in an object around it
        size_t index = 0;                      // its place in an array around it
        size_t count = 0;                      // an array's elements so far
        std::string last;                      // an object's last key
        std::unordered_set<std::string> keys;  // an object's keys so far
    };
    // Reused as the parser goes down and up: depth is at most kMaxDepth.
    std::vector<Open> open_;
    // Levels in use. open_ keeps its entries when a level closes, so those at depth_ and beyond
    // are stale and get reset in open().
    size_t depth_ = 0;
    size_t values_ = 0;

    bool value() {
        if (++values_ > kMaxValues) {
            tooMany = true;
            return false;
        }
        return true;
    }
    bool scalar() {
        // Scalars in a list are counted too, so an object that follows them gets its true index in
        // place().
        if (depth_ > 0 && !open_[depth_ - 1].object)
            ++open_[depth_ - 1].count;
        return value();
    }
    bool open(bool object) {
        // Checked before anything is stored: eight levels may be open, and the ninth stops the
        // parser.
        if (depth_ + 1 > kMaxDepth) {
            tooDeep = true;
            return false;
        }
        // The vector grows before references into it are taken, because growing would leave them
        // dangling.
        if (open_.size() <= depth_)
            open_.emplace_back();
        Open& o = open_[depth_];
        o.object = object;
        // count and keys must be cleared since the entry may have served an earlier object or
        // list. last can stay, as a key arrives before any child of an object asks for it.
        o.count = 0;
        o.keys.clear();
        if (depth_ > 0) {
            Open& around = open_[depth_ - 1];
            if (around.object)
                o.key = around.last;
            else
                o.index = around.count++;
        }
        ++depth_;
        return value();
    }
    bool close() {
        --depth_;
        return true;
    }
    bool keyed(const string_t& name) {
        // Keys are reported just inside an object, so depth_ is at least 1 here.
        Open& o = open_[depth_ - 1];
        // insert tells by its second result whether the key was new; a second "k" in settings ends
        // the parse here.
        if (!o.keys.insert(name).second) {
            duplicate = quoted(name) + " is given twice in " + place();
            return false;
        }
        o.last = name;
        return true;
    }
    // The open object's place, named as the reader names it ("settings",
    // "variations[0].plans[1]").
    std::string place() const {
        std::string name;
        // Starts at 1 because the root has no name. For the second plan of the first variation the
        // levels add "variations", "[0]", ".plans" and "[1]", each chosen by the kind of the level
        // around it.
        for (size_t d = 1; d < depth_; ++d) {
            if (open_[d - 1].object) {
                if (!name.empty())
                    name += '.';
                name += quoted(open_[d].key, false);
            } else {
                name += '[';
                name += std::to_string(open_[d].index);
                name += ']';
            }
        }
        return name.empty() ? "the document" : name;
    }
    // A key as JSON writes it, shortened; without its quotes when asked.
    static std::string quoted(const std::string& key, bool quotes = true) {
        // The cut is made by bytes and may split a UTF-8 character; the replace handler lets
        // dump() write a substitute where it would otherwise throw. Dumping also escapes control
        // characters, so the message stays on one line.
        constexpr size_t kShown = 40;
        std::string text = Json(key.size() > kShown ? key.substr(0, kShown) + "..." : key)
                               .dump(-1, ' ', false, Json::error_handler_t::replace);
        return quotes || text.size() < 2 ? text : std::string(text.begin() + 1, text.end() - 1);
    }
};

bool fail(std::string* why, const std::string& text) {
    *why = text;
    return false;
}

// Reading members of an object, each failure naming the member by its
// place ("settings.k").
struct Place {
    // Refers to the parsed document without copying it, so a Place and the pointers from find()
    // and nested() hold just as long as that document.
    const Json& object;
    std::string name;
    std::string* why;

    const Json* find(const char* key) const {
        const auto it = object.find(key);
        // Sets the message itself, so callers need do no more than return on null.
        if (it == object.end()) {
            fail(why, name + "." + key + " is missing");
            return nullptr;
        }
        return &*it;
    }
    // A whole number in low .. high (low >= 0).
    bool integer(const char* key, int64_t low, int64_t high, int64_t* out) const {
        const Json* v = find(key);
        if (v == nullptr)
            return false;
        // A number with a fraction or exponent, such as 3.0, is stored as a float and refused
        // here, even when its value is whole.
        if (!v->is_number_integer())
            return fail(why, name + "." + key + " is not a whole number");
        // The parser stores whole numbers without a minus sign as unsigned, so a negative one
        // fails the first test. low must not be negative, or its cast would become a huge bound.
        if (!v->is_number_unsigned() || v->get<uint64_t>() < static_cast<uint64_t>(low) ||
            v->get<uint64_t>() > static_cast<uint64_t>(high)) {
            return fail(why, name + "." + key + " is out of " + std::to_string(low) + "-" +
                                 std::to_string(high));
        }
        *out = static_cast<int64_t>(v->get<uint64_t>());
        return true;
    }
    bool number(const char* key, double low, double high, double* out) const {
        const Json* v = find(key);
        if (v == nullptr)
            return false;
        if (!v->is_number())
            return fail(why, name + "." + key + " is not a number");
        const double d = v->get<double>();
        // Written as a negated range so that a NaN, for which both comparisons are false, would be
        // refused too.
        if (!(d >= low && d <= high))
            return fail(why, name + "." + key + " is out of range");
        *out = d;
        return true;
    }
    bool text(const char* key, std::string* out) const {
        const Json* v = find(key);
        if (v == nullptr)
            return false;
        if (!v->is_string())
            return fail(why, name + "." + key + " is not a string");
        *out = v->get<std::string>();
        return true;
    }
    bool flag(const char* key, bool* out) const {
        const Json* v = find(key);
        if (v == nullptr)
            return false;
        if (!v->is_boolean())
            return fail(why, name + "." + key + " is not true or false");
        *out = v->get<bool>();
        return true;
    }
    // A member that must be an object or an array.
    const Json* nested(const char* key, bool array) const {
        const Json* v = find(key);
        // A missing member keeps the message from find(); this one is for a member of the wrong
        // kind.
        if (v != nullptr && (array ? !v->is_array() : !v->is_object())) {
            fail(why, name + "." + key + (array ? " is not a list" : " is not an object"));
            return nullptr;
        }
        return v;
    }
};

bool readSound(const Json& object, const std::string& name, pl_SoundFacts* sound,
               std::string* why) {
    if (!object.is_object())
        return fail(why, name + " is not an object");
    const Place p{object, name, why};
    int64_t frames = 0;
    int64_t channels = 0;
    // frames stops at INT32_MAX because pl_planFileMismatch narrows it to int for the geometry.
    // The chain ends at the first failure, so *why names the first bad member in this order.
    if (!p.text("path", &sound->path) || !p.integer("frames", 0, INT32_MAX, &frames) ||
        !p.number("rate", 1.0, 1e9, &sound->rate) || !p.integer("channels", 1, 2, &channels)) {
        return false;
    }
    sound->frames = frames;
    sound->channels = static_cast<int>(channels);
    return true;
}

// A setting the command line also takes, in the range of its option.
bool optionInteger(const Place& p, const char* key, const pl_OptionRow* option, int64_t* out) {
    // option must not be null: the rows that readSettings looks up have to stay in the option
    // table.
    return p.integer(key, static_cast<int64_t>(option->low), static_cast<int64_t>(option->high),
                     out);
}
bool optionNumber(const Place& p, const char* key, const pl_OptionRow* option, double* out) {
    return p.number(key, option->low, option->high, out);
}

bool readSettings(const Json& object, pl_PlanSettings* s, std::string* why) {
    const Place p{object, "settings", why};
    // Place::integer writes 64-bit values, so these stand in until the ranges are checked; the
    // casts at the end then narrow them. Other members go straight into *s, which may be half
    // filled on failure.
    int64_t k = 0;
    int64_t c = 0;
    int64_t seed = 0;
    if (!optionInteger(p, "k", pl_findShortOption('k'), &k) ||
        !optionInteger(p, "c", pl_findShortOption('c'), &c) ||
        !optionNumber(p, "f", pl_findShortOption('f'), &s->f) || !p.number("w", 0.0, 1e9, &s->w) ||
        !optionNumber(p, "v", pl_findShortOption('v'), &s->v) ||
        !p.text("operation", &s->operation) ||
        !optionInteger(p, "seed", pl_findLongOption("seed"), &seed) ||
        !p.flag("stereo_link", &s->stereoLink) || !p.flag("pad", &s->pad) ||
        !p.flag("ola_normalise", &s->olaNormalise)) {
        return false;
    }
    // pl_takePlanSettings looks this name up again and uses the row without a null test, so an
    // unknown operation must not get past here.
    if (pl_findOperationRow(s->operation) == nullptr)
        return fail(why, "settings.operation is not an operation");
    s->k = static_cast<int>(k);
    s->c = static_cast<int>(c);
    s->seed = static_cast<uint32_t>(seed);
    return true;
}

bool readPlan(const Json& object, const std::string& name, pl_PlanRecord* record,
              std::string* why) {
    if (!object.is_object())
        return fail(why, name + " is not an object");
    const Place p{object, name, why};
    const Json* channels = p.nested("channels", true);
    if (channels == nullptr)
        return false;
    // Checks count and values, not order or repeats: [2, 1] passes here and is turned down by
    // pl_planFileMismatch, which compares with the exact list.
    if (channels->empty() || channels->size() > 2)
        return fail(why, name + ".channels does not list one or two channels");
    for (const Json& c : *channels) {
        if (!c.is_number_unsigned() || c.get<uint64_t>() < 1 || c.get<uint64_t>() > 2)
            return fail(why, name + ".channels holds something other than 1 or 2");
        record->channels.push_back(c.get<int>());
    }
    std::string basis;
    if (!p.text("basis", &basis))
        return false;
    if (basis != "source" && basis != "target")
        return fail(why, name + ".basis is neither \"source\" nor \"target\"");
    record->plan.targetBasis = basis == "target";
    const Json* pairs = p.nested("pairs", true);
    if (pairs == nullptr)
        return false;
    // Tested before the loop so that an oversized list is never copied. An empty list is accepted.
    if (pairs->size() > kMaxPlanPairs)
        return fail(why, name + " has more than " + std::to_string(kMaxPlanPairs) + " pairs");
    for (const Json& pair : *pairs) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() ||
            !pair[1].is_number_unsigned()) {
            return fail(why, name + ".pairs holds something other than pairs of whole numbers");
        }
        const uint64_t b = pair[0].get<uint64_t>();
        const uint64_t e = pair[1].get<uint64_t>();
        // The lower bound matters for the subtraction below, where an unsigned 0 would wrap. The
        // run's own, usually tighter limits are applied later in pl_planFileMismatch.
        if (b < 1 || b > kMaxComponents || e < 1 || e > kMaxComponents)
            return fail(why, name + ".pairs holds a component number out of 1-1000");
        // The pair [3, 17] becomes indices 2 and 16. Both lists grow together, so entry i of one
        // belongs to entry i of the other.
        record->plan.basisIndex.push_back(b - 1);
        record->plan.activationIndex.push_back(e - 1);
    }
    return true;
}

bool readVariation(const Json& object, int index, pl_VariationRecord* v, std::string* why) {
    const std::string name = "variations[" + std::to_string(index) + "]";
    if (!object.is_object())
        return fail(why, name + " is not an object");
    const Place p{object, name, why};
    int64_t number = 0;
    int64_t seed = 0;
    if (!p.integer("variation", 1, kMaxVariations, &number) || !p.text("output", &v->output) ||
        !p.text("generator", &v->generator) || !p.integer("seed", 0, UINT32_MAX, &seed)) {
        return false;
    }
    // Variations must be numbered in the order they stand: the element at index 0 carries 1, the
    // next 2. Gaps, repeats and reordering are refused.
    if (number != index + 1)
        return fail(why, name + ".variation is not " + std::to_string(index + 1));
    v->variation = static_cast<int>(number);
    v->seed = static_cast<uint32_t>(seed);
    const Json* plans = p.nested("plans", true);
    if (plans == nullptr)
        return false;
    if (plans->empty() || plans->size() > 2)
        return fail(why, name + ".plans does not hold one or two plans");
    for (size_t i = 0; i < plans->size(); ++i) {
        // The record is filled in place; the pointer passed below is used just for this call,
        // before another emplace_back can move the records.
        v->plans.emplace_back();
        if (!readPlan((*plans)[i], name + ".plans[" + std::to_string(i) + "]", &v->plans.back(),
                      why)) {
            return false;
        }
    }
    return true;
}

Json soundJson(const pl_SoundFacts& s) {
    // The keys must match those that readSound asks for.
    return Json{{"path", s.path}, {"frames", s.frames}, {"rate", s.rate}, {"channels", s.channels}};
}

std::string channelList(const std::vector<int>& channels) {
    std::string s;
    for (int c : channels)
        s += (s.empty() ? "" : " and ") + std::to_string(c);
    return s;
}

// The float as the shortest decimal that reads back as it, so -w 0.08
// shows as 0.08.
std::string floatText(float v) {
    char text[32];
    // to_chars writes no terminator, so the string is built from the range it filled. The shortest
    // form of a float fits well within 32 characters.
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    return std::string(text, end);
}
double shortest(float v) {
    // Widening 0.08f directly gives about 0.0799999982, and the file would show those digits.
    // Through the text it becomes the double nearest 0.08, which casts back to the same float.
    return std::strtod(floatText(v).c_str(), nullptr);
}

std::string number(double v) {
    char text[32];
    // For messages: 44100.0 prints as 44100. The comparisons themselves use the full doubles, so
    // two values that differ may in rare cases print alike.
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// Puts every list of plain numbers that dump() spread over lines (a pair,
// a channel list) on one line, so a pair reads "[3, 17]". Only the
// layout changes: a line feed never stands inside a dumped string.
std::string compactNumberLists(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        // The last line has no line feed; find then gives npos and the loop ends.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    auto numberLine = [](const std::string& line, bool last) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos)
            return false;
        std::string token = line.substr(start);
        // Elements before the last end in a comma, which is removed here. The last has none, and
        // since a comma is not among the allowed characters, a line that has one fails as last.
        if (!last) {
            if (token.empty() || token.back() != ',')
                return false;
            token.pop_back();
        }
        return !token.empty() && token.find_first_not_of("0123456789-+.eE") == std::string::npos;
    };
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        size_t j = i + 1;
        // A string would end in its quote, so a line ending in "[" opens a list. An empty list is
        // dumped as "[]" and is not touched.
        if (!line.empty() && line.back() == '[') {
            // For the lines "[", "3,", "17", "]," j stops at "17", the last element, and the line
            // after it must be the closing bracket. They are joined as "[3, 17],".
            while (j < lines.size() && numberLine(lines[j], false))
                ++j;
            const bool closed = j + 1 < lines.size() && numberLine(lines[j], true);
            const std::string close =
                closed ? lines[j + 1].substr(lines[j + 1].find_first_not_of(' ')) : "";
            // A list of pairs fails here, because its first line is another bracket; it stays
            // spread out while the pairs inside are joined on later rounds.
            if (closed && (close == "]" || close == "],")) {
                out += line;
                for (size_t n = i + 1; n <= j; ++n) {
                    std::string token = lines[n].substr(lines[n].find_first_not_of(' '));
                    out += token + (n < j ? " " : "");
                }
                out += close + "\n";
                // Skips to the closing line; the loop's own increment then moves past it.
                i = j + 1;
                continue;
            }
        }
        // Adds a line feed to each line, so the text ends with one although dump() does not write
        // it.
        out += line + "\n";
    }
    return out;
}

}  // namespace

std::string pl_planFileText(const pl_PlanFile& file) {
    Json variations = Json::array();
    for (const pl_VariationRecord& v : file.variations) {
        Json plans = Json::array();
        for (const pl_PlanRecord& r : v.plans) {
            Json pairs = Json::array();
            // The two index lists must be of equal length, as the first sets the count. Indices go
            // back to counting from 1. A braced pair of numbers becomes a JSON list, whereas
            // braced pairs led by strings, as below, become an object.
            for (size_t i = 0; i < r.plan.basisIndex.size(); ++i)
                pairs.push_back({r.plan.basisIndex[i] + 1, r.plan.activationIndex[i] + 1});
            plans.push_back({{"channels", r.channels},
                             {"basis", r.plan.targetBasis ? "target" : "source"},
                             {"pairs", pairs}});
        }
        variations.push_back({{"variation", v.variation},
                              {"output", v.output},
                              {"generator", v.generator},
                              {"seed", v.seed},
                              {"plans", plans}});
    }
    const pl_PlanSettings& s = file.settings;
    // ordered_json keeps the members in the order given here. A run without a target still writes
    // "target" as null, since pl_parsePlanFile refuses a document that lacks the member.
    const Json doc = {{"plomert_plan", kPlanFileFormat},
                      {"tool", file.tool},
                      {"source", soundJson(file.source)},
                      {"target", file.hasTarget ? soundJson(file.target) : Json(nullptr)},
                      {"settings",
                       {{"k", s.k},
                        {"c", s.c},
                        {"f", s.f},
                        {"w", shortest(static_cast<float>(s.w))},
                        {"v", s.v},
                        {"operation", s.operation},
                        {"seed", s.seed},
                        {"stereo_link", s.stereoLink},
                        {"pad", s.pad},
                        {"ola_normalise", s.olaNormalise}}},
                      {"variations", variations}};
    // Indented output puts each list element on its own line, which is the layout
    // compactNumberLists works on.
    return compactNumberLists(doc.dump(2));
}

bool pl_parsePlanFile(const char* text, size_t size, pl_PlanFile* file, std::string* why) {
    *file = pl_PlanFile{};
    // The first pass builds no document, so depth, number of values and repeated keys are settled
    // before memory is spent on one. The same bytes are parsed again below.
    Limits limits;
    if (!Json::sax_parse(text, text + size, &limits)) {
        if (limits.tooDeep)
            return fail(why, "JSON nested deeper than any plan file");
        if (limits.tooMany)
            return fail(why, "more values than any plan file holds");
        if (!limits.duplicate.empty())
            return fail(why, limits.duplicate);
        return fail(why, "malformed JSON at byte " + std::to_string(limits.errorByte));
    }
    // The final false turns exceptions off; an error shows as a discarded value.
    const Json doc = Json::parse(text, text + size, nullptr, false);
    if (doc.is_discarded())
        return fail(why, "malformed JSON");
    if (!doc.is_object())
        return fail(why, "not a plan file (the document is not an object)");
    const Place top{doc, "the document", why};
    int64_t format = 0;
    // Replaces the message from Place, as a document without this number is more likely some other
    // JSON than a damaged plan file.
    if (!top.integer("plomert_plan", 0, INT32_MAX, &format))
        return fail(why, "not a plan file (no \"plomert_plan\" format number)");
    // Tested before the other members, so a file of another format is named as such and not
    // reported for a member it lacks.
    if (format != kPlanFileFormat)
        return fail(why, "a plan file of format " + std::to_string(format) + ", not " +
                             std::to_string(kPlanFileFormat));
    const Json* source = top.find("source");
    const Json* target = top.find("target");
    const Json* settings = top.nested("settings", false);
    const Json* variations = top.nested("variations", true);
    // readSound and readSettings run after the null tests in this chain, so the pointers they are
    // given are valid. If several members are missing, a later failed lookup has overwritten the
    // message of an earlier one.
    if (!top.text("tool", &file->tool) || source == nullptr || target == nullptr ||
        settings == nullptr || variations == nullptr ||
        !readSound(*source, "source", &file->source, why) ||
        !readSettings(*settings, &file->settings, why)) {
        return false;
    }
    // Null stands for no target; a missing member was already refused above.
    file->hasTarget = !target->is_null();
    if (file->hasTarget && !readSound(*target, "target", &file->target, why))
        return false;
    // Bounds the resize below. Sizing the list once also keeps the pointers passed to
    // readVariation valid.
    if (variations->empty() || variations->size() > kMaxVariations)
        return fail(why, "variations does not hold 1-1000 variations");
    file->variations.resize(variations->size());
    for (size_t i = 0; i < variations->size(); ++i) {
        if (!readVariation((*variations)[i], static_cast<int>(i), &file->variations[i], why))
            return false;
    }
    return true;
}

std::string pl_planFileMismatch(const pl_PlanFile& file, const pl_PlanFile& run, bool seeded,
                                int wantedVariations) {
    // Returns the first difference found, or an empty string when the plan fits. The order
    // matters: later tests rely on k, the channels, the source's length and its rate being equal
    // already.
    const pl_PlanSettings& f = file.settings;
    const pl_PlanSettings& r = run.settings;
    auto differs = [](const char* what, const std::string& there, const std::string& here) {
        // With "k=", "10" and "12" this reads "made with k=10, this run has k=12". There is no
        // full stop because pl_checkPlanFile adds it.
        return std::string("made with ") + what + there + ", this run has " + what + here;
    };
    if (f.k != r.k)
        return differs("k=", std::to_string(f.k), std::to_string(r.k));
    if (file.source.channels != run.source.channels) {
        return "made for " + std::to_string(file.source.channels) + " channel(s), the source has " +
               std::to_string(run.source.channels);
    }
    if (f.stereoLink != r.stereoLink)
        return f.stereoLink ? "made with --stereo-link, this run has none"
                            : "made without --stereo-link, this run has it";
    if (f.pad != r.pad)
        return f.pad ? "made with --pad, this run has none" : "made without --pad, this run has it";
    if (file.source.frames != run.source.frames || file.source.rate != run.source.rate) {
        return "made for a source of " + std::to_string(file.source.frames) + " frames at " +
               number(file.source.rate) + " Hz, this one has " + std::to_string(run.source.frames) +
               " at " + number(run.source.rate) + " Hz";
    }
    // -w and -v count through the geometry they give.
    const pl_Geometry there = pl_computeGeometry(static_cast<float>(f.w), f.v, file.source.rate,
                                                 static_cast<int>(file.source.frames));
    const pl_Geometry here = pl_computeGeometry(static_cast<float>(r.w), r.v, run.source.rate,
                                                static_cast<int>(run.source.frames));
    // Source length and rate are equal by now, so a difference here is put down to -w. Window
    // lengths that differ slightly but give the same sizes are accepted.
    if (there.FFTSize != here.FFTSize || there.windowSamples != here.windowSamples)
        return differs("-w ", floatText(static_cast<float>(f.w)),
                       floatText(static_cast<float>(r.w)));
    // Reached with equal window and FFT sizes, so what still differs is blamed on -v.
    if (there.hopSize != here.hopSize || there.numFrames != here.numFrames)
        return differs("-v ", number(f.v), number(r.v));
    if (f.operation != r.operation)
        return differs("-p ", f.operation, r.operation);
    // The factor counts just for operations that use it; a different -f is ignored for the others.
    const pl_OperationRow* row = pl_findOperationRow(r.operation);
    if (row != nullptr && row->usesFactor && f.f != r.f)
        return differs("-f ", number(f.f), number(r.f));
    // c and the target's length matter when this run has a target. A file made without one is
    // still accepted, and a plan that needs a target the run lacks is caught per plan further
    // down.
    if (run.hasTarget) {
        if (f.c != r.c)
            return differs("c=", std::to_string(f.c), std::to_string(r.c));
        if (file.hasTarget &&
            (file.target.frames != run.target.frames || file.target.rate != run.target.rate)) {
            return "made for a target of " + std::to_string(file.target.frames) +
                   " frames, this one has " + std::to_string(run.target.frames);
        }
    }
    if (seeded && f.seed != r.seed)
        return differs("--seed ", std::to_string(f.seed), std::to_string(r.seed));
    const int count = static_cast<int>(file.variations.size());
    // A request for one variation or fewer is no demand, so any count in the file will do.
    if (wantedVariations > 1 && wantedVariations != count) {
        return "it holds " + std::to_string(count) + " variation(s), --variations asks for " +
               std::to_string(wantedVariations);
    }

    // One plan per unit: each channel, or both channels linked.
    const bool linked = r.stereoLink && run.source.channels == 2;
    // A stereo source needs one plan for channels 1 and 2 when linked, else two plans. A mono
    // source needs one plan whether or not linking was asked for.
    const size_t units = linked ? 1 : static_cast<size_t>(run.source.channels);
    for (const pl_VariationRecord& v : file.variations) {
        const std::string where = "variation " + std::to_string(v.variation);
        if (v.plans.size() != units) {
            return where + " holds " + std::to_string(v.plans.size()) +
                   " plan(s), this run needs " + std::to_string(units);
        }
        for (size_t u = 0; u < units; ++u) {
            const std::vector<int> channels =
                linked ? std::vector<int>{1, 2} : std::vector<int>{static_cast<int>(u) + 1};
            const pl_PlanRecord& record = v.plans[u];
            // The lists are compared in order, so a linked plan must say [1, 2] and separate plans
            // must stand in channel order.
            if (record.channels != channels) {
                return where + ", plan " + std::to_string(u + 1) + " is for channel(s) " +
                       channelList(record.channels) + ", this run's is for " +
                       channelList(channels);
            }
            const std::string plan = where + ", channel " + channelList(channels);
            const pl_Plan& p = record.plan;
            if (p.targetBasis && !run.hasTarget)
                return plan + " uses the target's shapes, but there is no target (-t)";
            // Basis indices are bounded by c when they point at the target's shapes and by k
            // otherwise; envelopes are bounded by k in both cases. With k = 5, stored index 4
            // passes and 5 fails, reported as 6 to match the file's counting.
            const uint64_t shapes = static_cast<uint64_t>(p.targetBasis ? r.c : r.k);
            for (size_t i = 0; i < p.basisIndex.size(); ++i) {
                if (p.basisIndex[i] >= shapes) {
                    return plan + ": basis " + std::to_string(p.basisIndex[i] + 1) +
                           " is out of 1-" + std::to_string(shapes);
                }
                if (p.activationIndex[i] >= static_cast<uint64_t>(r.k)) {
                    return plan + ": envelope " + std::to_string(p.activationIndex[i] + 1) +
                           " is out of 1-" + std::to_string(r.k);
                }
            }
        }
    }
    return std::string();
}

void pl_readPlanFile(const char* path, pl_PlanFileRead* read) {
    std::string& why = read->why;
    // Only a regular file, opened without blocking: a FIFO is refused, not
    // waited on.
    int fd = -1;
    // fd starts at -1 and size at 0 so that the cleanup below can tell whether there is a
    // descriptor to close.
    off_t size = 0;
    int reason = pf_openRegular(path, &fd, &size);
    std::string text;
    bool ok = reason == 0;
    if (!ok) {
        why = "it cannot be read";
    } else if (static_cast<uint64_t>(size) > kMaxPlanFileBytes) {
        why = "it is larger than any plan file";
        ok = false;
    } else {
        text.resize(static_cast<size_t>(size));
        size_t done = 0;
        // read may deliver less than asked for, so this repeats until the size found at opening is
        // reached; bytes appended since then are not read.
        while (ok && done < text.size()) {
            const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means that the file became shorter after it was opened. That fails as well, but
            // reason stays 0 because there is no errno value to report.
            ok = n > 0;
            if (n < 0)
                reason = errno;
            done += ok ? static_cast<size_t>(n) : 0;
        }
        if (!ok)
            why = "it cannot be read";
    }
    if (fd >= 0)
        ::close(fd);
    // Left at 0 when the bytes were read but did not parse, so a content error is not reported as
    // a file error.
    read->reason = reason;
    // The parser runs only on a complete read; otherwise the message set above would be
    // overwritten.
    read->ok = ok && pl_parsePlanFile(text.data(), text.size(), &read->file, &why);
}

void pl_takePlanSettings(const pl_PlanFileRead& read, pl_Settings* s) {
    // Leaves the settings alone and says nothing: the failure is reported later by
    // pl_checkPlanFile.
    if (!read.ok)
        return;
    const pl_PlanFile& file = read.file;
    const pl_PlanSettings& f = file.settings;
    const pl_Given& given = s->options.given;
    // An option given on the command line wins, even if it makes the plan unfit;
    // pl_planFileMismatch then reports the difference.
    if (!given.k)
        s->k = f.k;
    if (!given.c)
        s->kTarget = f.c;
    if (!given.operation) {
        // The parser accepts only operations that exist.
        const pl_OperationRow* row = pl_findOperationRow(f.operation);
        s->myOperation = row->op;
        // Both values come from the same row and must change together.
        s->injectiveXsynth = row->injective;
    }
    if (!given.factor)
        s->constrainedScrambleFactor = f.f;
    if (!given.window)
        s->windowLength = static_cast<float>(f.w);
    if (!given.overlap)
        s->overlapFactor = f.v;
    // These switches can be turned on by either side, but the command line cannot turn off one
    // that the file has on.
    s->options.pad = s->options.pad || f.pad;
    s->options.stereoLink = s->options.stereoLink || f.stereoLink;
    s->options.olaNormalise = s->options.olaNormalise || f.olaNormalise;
    // Must follow the choice of operation above, which may just have come from the file. The
    // pointer leads into read.file, so read must outlive the settings and its path must not
    // change. A target from the command line is kept.
    if (pl_operationNeedsTarget(s->myOperation) && s->targetFilePath == nullptr && file.hasTarget)
        s->targetFilePath = file.target.path.c_str();
}

int pl_checkPlanFile(const char* path, const pl_PlanFileRead& read, const pl_PlanFile& run,
                     bool seeded, int wantedVariations, const pl_Console& console) {
    pl_print(console, "Reading plan file: %s...", path);
    // An empty text means success here, so whatever sets read.ok to false must also set read.why.
    const std::string why =
        read.ok ? pl_planFileMismatch(read.file, run, seeded, wantedVariations) : read.why;
    if (!why.empty()) {
        pl_print(console, "Error: plan file %s: %s.\n", path, why.c_str());
        // A plan that was read but does not fit passes 0, as no file operation failed.
        pf_reportFileError(path, read.ok ? 0 : read.reason);
        return kStatusFailure;
    }
    pl_printLine(console, "done.");
    return kStatusOk;
}

int pl_writePlanFile(const char* path, const pl_PlanFile& file, const pl_Console& console) {
    pl_printLine(console, "---");
    pl_print(console, "Writing plans to: %s...", path);
    const std::string text = pl_planFileText(file);
    // Points into text without copying, so text must live until the write returns.
    const pf_Bytes bytes{text.data(), text.size()};
    // Zero means success; any other value goes on to pf_reportFileError as the reason.
    if (int reason = pf_writeWholeFile(path, &bytes, 1); reason != 0) {
        pl_print(console, "Error: plan file %s: the file could not be written.\n", path);
        pf_reportFileError(path, reason);
        return kStatusFailure;
    }
    pl_printLine(console, "done.");
    return kStatusOk;
}
