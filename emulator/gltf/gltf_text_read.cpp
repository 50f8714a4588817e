// Reading: one pass over the JSON text, in file order. The top-level properties the host needs
// are walked element by element; every other value is checked and skipped, its range recorded.
#include "gltf_text.hpp"
#include "both_cores.hpp"
#include "gltf_text_internal.hpp"
#include "let_go_behind.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace gltftext {

// The position is the slot number that Reader::material records, so the order here and the numbers
// there must change together. Checker::textures turns the slot back into a name for its message.
const char* const kTextureSlots[5] = {"pbrMetallicRoughness.baseColorTexture", "pbrMetallicRoughness.metallicRoughnessTexture",
                                      "normalTexture", "occlusionTexture", "emissiveTexture"};

Placement Document::placement(const Node& n) const {
    // A node without placement members may still be asked: it gets a Placement with no pointers
    // set, as there is nothing to read.
    if (numbersLetGo_ && (n.has & kPlaced)) throw std::logic_error("a node's placement is asked for while its numbers are let go");
    Placement p;
    const double* at = numbers.data() + n.numbersAt;
    // The numbers are packed in the order Reader::node stores them: matrix, translation, rotation,
    // scale, with absent ones taking no room. A node with translation and scale has its scale at
    // numbersAt + 3. The pointers lead into the vector, so they are good only until it grows or is
    // let go.
    if (n.has & kHasMatrix) p.matrix = at, at += 16;
    if (n.has & kHasTranslation) p.translation = at, at += 3;
    if (n.has & kHasRotation) p.rotation = at, at += 4;
    if (n.has & kHasScale) p.scale = at;
    return p;
}

std::span<const double> Document::placementNumbers(const Node& n) const {
    // Adds up the same packing that placement() walks: translation and scale together give 6.
    const size_t count = (n.has & kHasMatrix ? 16 : 0) + (n.has & kHasTranslation ? 3 : 0) + (n.has & kHasRotation ? 4 : 0) +
                         (n.has & kHasScale ? 3 : 0);
    return {numbers.data() + n.numbersAt, count};
}

// A plain search through the few top-level members. Reader::top refuses a repeated name, so the
// first match is the only one; nullptr means the file does not have it.
const Property* Document::property(std::string_view key) const {
    for (const Property& p : properties)
        if (p.key == key) return &p;
    return nullptr;
}

namespace {

// Reads the values glTF gives a meaning to, each refused with its place when it is not what
// glTF wants there.
class Reader {
public:
    Reader(Scanner& sc, Document& d) : sc_(sc), d_(d) {}

    void top();
    // A node's placement numbers again (Document::readNumbersAgain).
    void placementAgain(const Node& n);

private:
    Scanner& sc_;
    Document& d_;

    // ---- values ----

    template <class F>
    Span objectAt(const Place& p, int depth, F&& member) {
        if (sc_.peek() != '{') notA(p, depth, "an object");
        return sc_.object(depth, [&](std::string_view key, Span keySpan) {
            // Kept so that a member function can store the name as a range of the text. A nested
            // object overwrites it, so it has to be used before the value is walked any deeper.
            lastKey_ = keySpan;
            member(key, p.at(key));
        });
    }

    template <class F>
    Span arrayAt(const Place& p, int depth, F&& element) {
        if (sc_.peek() != '[') notA(p, depth, "an array");
        return sc_.array(depth, [&](size_t i) { element(i, p.at(i)); });
    }

    // Checks the value (so that broken JSON is reported as such) before refusing its kind.
    [[noreturn]] void notA(const Place& p, int depth, const char* what) {
        sc_.skip(depth);
        sc_.invalid(p, std::string("must be ") + what);
    }

    // A whole number from 0 that fits an index (up to 2^31 - 1); "3.0" and "3e0" count.
    int32_t index(const Place& p, int depth) {
        const uint64_t v = whole(p, depth, "an index (a whole number from 0)");
        // Keeping to the int32_t range leaves the negative values free, so -1 can stand for an
        // absent index everywhere else.
        if (v > uint64_t(std::numeric_limits<int32_t>::max()))
            sc_.invalid(p, std::string(lastNumber()) + " is not an index (a whole number from 0)");
        return int32_t(v);
    }

    uint64_t count(const Place& p, int depth) { return whole(p, depth, "a whole number from 0"); }

    uint64_t whole(const Place& p, int depth, const char* what) {
        const char c = sc_.peek();
        // Only the first character is looked at here; whether the rest makes a number is for the
        // scanner to say.
        if (c != '-' && (c < '0' || c > '9')) notA(p, depth, what);
        last_ = sc_.number();
        const std::string_view w = lastNumber();
        uint64_t v = 0;
        // The usual case of plain digits is worked out without a double. Eighteen digits always
        // fit in 64 bits, so the loop cannot overflow. For "3.0" it stops at the dot with i = 1,
        // and the slower path below decides.
        size_t i = 0;
        while (i < w.size() && i < 18 && w[i] >= '0' && w[i] <= '9') v = v * 10 + uint64_t(w[i++] - '0');
        if (i == w.size()) return v;
        double d = 0;
        // Beyond 2^53 a double cannot tell neighbouring integers apart: no index or length of a
        // file this program can read comes near it.
        if (!Scanner::ToDouble(w, &d) || d < 0 || d != std::floor(d) || d > 9007199254740992.0)
            sc_.invalid(p, std::string(w) + " is not " + what);
        return uint64_t(d);
    }

    // Valid for the most recent number only, so messages must use it before another number is
    // read.
    std::string_view lastNumber() const { return last_.in(sc_.text()); }

    double real(const Place& p, int depth) {
        const char c = sc_.peek();
        if (c != '-' && (c < '0' || c > '9')) notA(p, depth, "a number");
        last_ = sc_.number();
        double d;
        if (!Scanner::ToDouble(lastNumber(), &d)) sc_.invalid(p, std::string(lastNumber()) + " is beyond the range of numbers");
        return d;
    }

    StrRef str(const Place& p, int depth, Span* span = nullptr) {
        if (sc_.peek() != '"') notA(p, depth, "a string");
        const Scanner::String s = sc_.string();
        if (span) *span = s.span;
        // An unescaped string needs no copy: the reference points into the text between the
        // quotes, hence one past the start and two off the size. The caller's span keeps the
        // quotes.
        if (!s.escaped) return {s.span.begin + 1, s.span.size() - 2, false};
        // An escaped string differs from its text, so its decoded form goes to the pool and the
        // reference is marked as pooled.
        const std::string decoded = DecodeString(s.span.in(sc_.text()));
        StrRef r{uint32_t(d_.strings.size()), uint32_t(decoded.size()), true};
        d_.strings += decoded;
        return r;
    }

    // A name the host's document is filled with, kept apart from the text: a large file's
    // bytes are let go before the document is filled, and names are all it would read of them.
    StrRef kept(const Place& p, int depth) {
        const StrRef r = str(p, depth);
        // str() has already put an escaped name in the pool, so copying it again would only store
        // it twice.
        if (r.pooled) return r;
        // The position is the pool's size before the append, which is where the name will start.
        const StrRef q{uint32_t(d_.strings.size()), r.size, true};
        d_.strings.append(sc_.text().substr(r.at, r.size));
        return q;
    }

    // `want` finite numbers in an array.
    void numbers(const Place& p, int depth, double* out, size_t want) {
        size_t n = 0;
        arrayAt(p, depth, [&](size_t i, const Place& ip) {
            const double v = real(ip, depth + 1);
            // Surplus numbers are read but not stored, so `out` is never overrun and the message
            // can give the true count: a translation of four says "has 4 numbers, not 3".
            if (i < want) out[i] = v;
            ++n;
        });
        if (n != want) sc_.invalid(p, "has " + std::to_string(n) + " numbers, not " + std::to_string(want));
    }

    // An array of indices, appended to Document::indices.
    Span indexList(const Place& p, int depth, uint32_t* at, uint32_t* count) {
        *at = uint32_t(d_.indices.size());
        // Each entry goes through index(), so a negative or fractional one is refused with its own
        // place. Whether the element exists cannot be told yet, since its table may come later in
        // the text; CheckDocument does that.
        const Span s = arrayAt(p, depth, [&](size_t, const Place& ip) { d_.indices.push_back(uint32_t(index(ip, depth + 1))); });
        *count = uint32_t(d_.indices.size() - *at);
        return s;
    }

    // Copies the strings, since the references would need the document to be resolved.
    std::vector<std::string> stringList(const Place& p, int depth) {
        std::vector<std::string> out;
        arrayAt(p, depth, [&](size_t, const Place& ip) { out.emplace_back(d_.str(str(ip, depth + 1))); });
        return out;
    }

    // Refuses a member glTF gives a meaning to that appears twice in one object: which one a
    // reader takes is anybody's guess, and splicing must know which text is the value.
    struct Seen {
        // One bit per member name, for one object: the walk of each object makes a new Seen, and
        // the bit numbers only have to differ within it.
        uint32_t bits = 0;
        void operator()(Reader& r, const Place& p, int bit) {
            if (bits & (1u << bit)) r.sc_.invalid(p, "appears twice in the same object");
            bits |= 1u << bit;
        }
    };

    // Growing the node table by doubling would copy it and touch fresh memory many times over:
    // reserve what the rest of the text can hold instead. Every node is an object, so the
    // objects still to come bound the count; reserved memory that is never written costs no
    // more than its addresses.
    size_t reserveNodes() {
        const std::string_view rest = sc_.text().substr(sc_.pos());
        size_t objects = 0;
        // Braces inside strings are counted too, which can only make the estimate too high.
        for (const char *at = rest.data(), *end = at + rest.size(); (at = static_cast<const char*>(std::memchr(at, '{', size_t(end - at)))); ++at)
            ++objects;
        // An object takes at least two bytes and a comma or closing bracket, so the bytes left put
        // a second limit on the count. For "[{},{}]" that is 7 / 3 = 2.
        objects = std::min(objects, rest.size() / 3);
        d_.nodes.reserve(objects);
        // Ten is 3 + 4 + 3, a node with translation, rotation and scale. A number needs at least a
        // digit and a separator, hence the half. These are reservations only: nodes with a matrix
        // can go over them and the vector then grows.
        d_.numbers.reserve(std::min(objects * 10, rest.size() / 2));
        d_.indices.reserve(objects);
        // Also returned because nodeArray uses the estimate to decide whether a second core is
        // worth it.
        return objects;
    }

    // The node table; when it is large, on two cores (both_cores.hpp).
    void nodeArray(const Place& p, size_t objects);

    // ---- elements ----

    void node(const Place& p);
    void nodeExtensions(const Place& p, Node& n, int depth);
    void mesh(const Place& p);
    void primitive(const Place& p, int depth);
    void accessorUses(const Place& p, int depth, int32_t target, Primitive& pr);
    void material(const Place& p);
    void scene(const Place& p);
    void animation(const Place& p);
    void skin(const Place& p);
    void buffer(const Place& p);
    void bufferView(const Place& p);
    void accessor(const Place& p);
    void image(const Place& p);
    void texture(const Place& p);
    void extensions(const Place& p);
    void asset(const Place& p);

    // Top-level arrays are at depth 1, so the objects in them are read at depth 2 and their
    // members at depth 3.
    template <class F>
    void elements(const Place& p, F&& each) {
        arrayAt(p, 1, [&](size_t, const Place& ip) { each(ip); });
    }

    Span last_;     // the last number read
    Span lastKey_;  // the name of the member being read
};

// Sends each top-level member to its reader by name, in whatever order the file has them. That is
// why nothing here looks into another table: a mesh may name accessors that have not been read
// yet.
void Reader::top() {
    if (sc_.peek() != '{') {
        sc_.skip(0);
        throw TextError(sc_.file(), "", "the JSON text is not an object");
    }
    d_.root = sc_.object(0, [&](std::string_view key, Span keySpan) {
        // The properties read so far serve as the list of names seen, so each one must be added
        // only after its value is done, as below.
        for (const Property& q : d_.properties)
            if (q.key == key) sc_.invalid(Place{nullptr, key}, "appears twice in the top-level object");
        const Place p{nullptr, key};
        const uint32_t begin = sc_.pos();
        if (key == "nodes") nodeArray(p, reserveNodes());
        else if (key == "meshes") elements(p, [&](const Place& ip) { mesh(ip); });
        else if (key == "materials") elements(p, [&](const Place& ip) { material(ip); });
        else if (key == "scenes") elements(p, [&](const Place& ip) { scene(ip); });
        else if (key == "animations") elements(p, [&](const Place& ip) { animation(ip); });
        else if (key == "skins") elements(p, [&](const Place& ip) { skin(ip); });
        else if (key == "buffers") elements(p, [&](const Place& ip) { buffer(ip); });
        else if (key == "bufferViews") elements(p, [&](const Place& ip) { bufferView(ip); });
        else if (key == "accessors") elements(p, [&](const Place& ip) { accessor(ip); });
        else if (key == "images") elements(p, [&](const Place& ip) { image(ip); });
        else if (key == "textures") elements(p, [&](const Place& ip) { texture(ip); });
        else if (key == "cameras") elements(p, [&](const Place& ip) { d_.cameras.push_back(objectAt(ip, 2, [&](std::string_view, const Place&) { sc_.skip(3); })); });
        else if (key == "samplers") elements(p, [&](const Place& ip) { objectAt(ip, 2, [&](std::string_view, const Place&) { sc_.skip(3); }), ++d_.samplers; });
        else if (key == "scene") d_.scene = index(p, 1);
        else if (key == "extensions") extensions(p);
        else if (key == "asset") asset(p);
        else if (key == "extensionsUsed") d_.extensionsUsed = stringList(p, 1);
        else if (key == "extensionsRequired") d_.extensionsRequired = stringList(p, 1);
        else sc_.skip(1);
        // Every member is recorded, known or not, with the ranges of its key and its value.
        d_.properties.push_back({std::string(key), keySpan, {begin, sc_.pos()}});
    });
    // Text after the closing brace would otherwise go unnoticed, as the walk ends there.
    if (!sc_.atEnd()) sc_.broken("more text after the top-level object");
}

void Reader::node(const Place& p) {
    constexpr int depth = 2;
    Node n;
    // Left unset on purpose: an array is read further down only if its bit in n.has was set, and
    // the bit is set after numbers() has filled it.
    double m[16], t[3], r[4], s[3];
    Seen seen;
    n.text = objectAt(p, depth, [&](std::string_view key, const Place& mp) {
        if (key == "name") {
            seen(*this, mp, 0);
            // Pooled, so that the name can still be read after the text has been let go.
            n.name = kept(mp, depth + 1);
            n.has |= kHasName;
        } else if (key == "children") {
            seen(*this, mp, 1);
            n.children = indexList(mp, depth + 1, &n.childAt, &n.childCount);
        } else if (key == "mesh") {
            seen(*this, mp, 2);
            n.mesh = index(mp, depth + 1);
        } else if (key == "translation") {
            seen(*this, mp, 3);
            numbers(mp, depth + 1, t, 3);
            n.has |= kHasTranslation;
        } else if (key == "rotation") {
            seen(*this, mp, 4);
            numbers(mp, depth + 1, r, 4);
            n.has |= kHasRotation;
        } else if (key == "scale") {
            seen(*this, mp, 5);
            numbers(mp, depth + 1, s, 3);
            n.has |= kHasScale;
        } else if (key == "matrix") {
            seen(*this, mp, 6);
            numbers(mp, depth + 1, m, 16);
            n.has |= kHasMatrix;
        } else if (key == "camera") {
            seen(*this, mp, 7);
            n.camera = index(mp, depth + 1);
        } else if (key == "skin") {
            seen(*this, mp, 8);
            n.skin = index(mp, depth + 1);
        } else if (key == "extensions") {
            seen(*this, mp, 9);
            nodeExtensions(mp, n, depth + 1);
        } else {
            sc_.skip(depth + 1);
        }
    });
    // Tested after the whole object, because the members may come in any order and a matrix may be
    // read before the translation that contradicts it.
    if (n.has & kHasMatrix) {
        if (n.has & (kHasTranslation | kHasRotation | kHasScale)) sc_.invalid(p, "has both a matrix and translation/rotation/scale");
        // The matrix is stored column by column, so the last row is every fourth number: 3, 7, 11
        // and 15.
        if (m[3] != 0 || m[7] != 0 || m[11] != 0 || m[15] != 1)
            sc_.invalid(p.at("matrix"), "is not an affine transform (its last row must be 0, 0, 0, 1)");
    }
    // Taken just before the numbers are appended, so the offset points at this node's first one. A
    // node with no placement adds nothing and shares the offset with the next.
    n.numbersAt = uint32_t(d_.numbers.size());
    auto put = [&](uint8_t bit, const double* v, size_t k) {
        if (n.has & bit) d_.numbers.insert(d_.numbers.end(), v, v + k);
    };
    // This order is a contract with Document::placement and placementAgain, which find each array
    // by the bits set before it. Changing it in one place gives nodes each other's numbers without
    // any error.
    put(kHasMatrix, m, 16);
    put(kHasTranslation, t, 3);
    put(kHasRotation, r, 4);
    put(kHasScale, s, 3);
    d_.nodes.push_back(n);
}

// The numbers of a node read before, into their places: the text holds them as they were read,
// and was found good then, so each array is only converted again.
void Reader::placementAgain(const Node& n) {
    // A node without placement members has nothing to restore, so its text is not touched.
    if (!(n.has & kPlaced)) return;
    // A matrix also starts here: node() refuses a matrix beside the other three, so the two uses
    // never meet.
    double* const t = d_.numbers.data() + n.numbersAt;
    // Each start skips only what the node has: without a translation the rotation begins at
    // numbersAt itself.
    double* const r = t + (n.has & kHasTranslation ? 3 : 0);
    double* const s = r + (n.has & kHasRotation ? 4 : 0);
    const std::string_view text = sc_.text();
    auto convert = [&](double* out, size_t count) {
        // Works on the text directly, without the scanner's checks. It depends on the scanner
        // standing at the '[' and on the first reading having found the right count of numbers.
        const char* p = text.data() + sc_.pos() + 1;  // after the '['
        const char* const end = text.data() + text.size();
        auto blank = [&] {
            while (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t') ++p;
        };
        for (size_t i = 0; i < count; ++i) {
            blank();
            const auto [after, ec] = std::from_chars(p, end, out[i]);
            if (ec == std::errc::result_out_of_range) Scanner::ToDouble(std::string_view(p, size_t(after - p)), &out[i]);
            p = after;
            blank();
            ++p;  // the ',' or the ']'
        }
        // Puts the scanner after the ']', where the object walk expects to go on.
        sc_.seek(uint32_t(p - text.data()));
    };
    // The recorded range starts at the node's opening brace, so one node can be read without the
    // ones before it.
    sc_.seek(n.text.begin);
    sc_.object(2, [&](std::string_view key, Span) {
        if (key == "translation") convert(t, 3);
        else if (key == "rotation") convert(r, 4);
        else if (key == "scale") convert(s, 3);
        else if (key == "matrix") convert(t, 16);
        else sc_.skip(3);
    });
}

// The other core finds where the array's elements lie, then reads the last third of them with
// pools of its own, while this one reads up to there and then takes its nodes after its own.
// Should the other core meet anything it cannot read, this one reads that part again, to report
// it with its place.
// Each core lets go of the node texts behind it: the text is not read again until the scene is
// mapped back (a large file's nodes are most of it).
void Reader::nodeArray(const Place& p, size_t objects) {
    // A value that is not an array takes this path too, so that arrayAt refuses it with the usual
    // message.
    if (sc_.peek() != '[' || !SplitPays(objects)) {
        LetGoBehind behind(d_.source);
        return elements(p, [&](const Place& ip) {
            behind.reached(sc_.text().data() + sc_.pos());
            node(ip);
        });
    }
    const uint32_t open = sc_.pos();
    // Zero can mean "not known yet" because an element always starts after the array's '['.
    std::atomic<uint32_t> split{0};  // where the other core starts: published when known
    std::atomic<bool> cancel{false};  // this core read past `split` before it knew it, or failed
    uint32_t close = 0;               // the array's ']' (written before `split`)
    bool partRead = false;            // the other core read every element from `split` to `close`
    bool handedOver = false;          // this core stopped at `split`
    size_t firstCount = 0;            // the elements this core read
    // The second core fills a document of its own, so neither core writes to a table the other is
    // using.
    Document part;
    // A copy with its own position over the same text, so the offsets both cores record are
    // positions in one text.
    Scanner other = sc_;
    OnBothCores(
        [&] {
            LetGoBehind behind(d_.source);
            try {
                elements(p, [&](const Place& ip) {
                    // The acquire pairs with the release store below: whoever sees a split also
                    // sees the `close` written before it.
                    const uint32_t s = split.load(std::memory_order_acquire);
                    if (s != 0 && !cancel.load(std::memory_order_relaxed)) {
                        // The handover works only when an element starts exactly at the split.
                        // This core then owns the elements before it, so the element's index is
                        // also the count it has read.
                        if (sc_.pos() == s) {
                            handedOver = true;
                            firstCount = ip.index;
                            sc_.seek(close);  // the walk ends at the ']'
                            return;
                        }
                        // Already past the split: the two parts would overlap, so the other core
                        // is told to stop and this one reads to the end.
                        if (sc_.pos() > s) cancel.store(true, std::memory_order_relaxed);
                    }
                    behind.reached(sc_.text().data() + sc_.pos());
                    node(ip);
                });
            } catch (...) {
                // Stops the other core from finishing work that is about to be thrown away; the
                // error itself goes on to the caller.
                cancel.store(true, std::memory_order_relaxed);
                throw;
            }
            // Covers a split that was published too late to be seen, or never.
            if (!handedOver) cancel.store(true, std::memory_order_relaxed);  // all read here
        },
        [&] {
            std::vector<uint32_t> starts;
            uint32_t end = 0;
            // Returning without publishing a split leaves the whole array, and any error in it, to
            // the first core.
            if (!ArrayShape(other.text(), open, starts, end)) return;
            // The walk and its fresh pools cost this core about a third of its reading: it takes
            // the last third of the array (at 10^6 nodes: 0.70 s to read them, against 0.78 s
            // from three fifths on, best of 3).
            const uint32_t middle = open + uint32_t(uint64_t(end - open) * 2 / 3);
            // With '[' at 100 and ']' at 1000 the middle is 100 + 600 = 700, and the first element
            // starting at or after it becomes the split. The search passes over the first element,
            // so the first core keeps at least that one.
            const auto from = std::lower_bound(starts.begin() + (starts.empty() ? 0 : 1), starts.end(), middle);
            if (from == starts.end()) return;
            const size_t count = size_t(starts.end() - from);
            part.nodes.reserve(count);
            part.numbers.reserve(count * 10);
            part.indices.reserve(count);
            part.strings.reserve(count * 16);
            // Must be written before the release store on the next line, as the first core seeks
            // to it as soon as it sees the split.
            close = end;
            split.store(*from, std::memory_order_release);
            other.seek(*from);
            Reader r(other, part);
            LetGoBehind behind(d_.source);
            struct Cancelled {};
            try {
                // Counting starts at 0 here, as the number of elements before the split is not
                // known to this core. Places made from it would be wrong, which is one reason its
                // errors are dropped and not reported.
                other.elementsFrom(0, [&](size_t i) {
                    if (cancel.load(std::memory_order_relaxed)) throw Cancelled{};
                    behind.reached(other.text().data() + other.pos());
                    r.node(p.at(i));
                });
                // Ending right after the expected ']' confirms that the walk covered the same
                // array that ArrayShape measured. If not, the part is read again.
                partRead = other.pos() == close + 1;
            } catch (...) {
                // cancelled, or not read: this core reads the part again, and names the place
            }
        });
    // This core has read everything itself, so whatever the other one gathered is dropped with
    // `part`.
    if (!handedOver) return;
    if (partRead) {
        // Taken before anything is appended, since they are the distances by which the other
        // core's offsets have to move.
        const uint32_t numbersAt = uint32_t(d_.numbers.size()), indicesAt = uint32_t(d_.indices.size()), stringsAt = uint32_t(d_.strings.size());
        for (Node n : part.nodes) {
            // Offsets into the pools are moved; the text ranges stay, as both cores read the same
            // text. If 500 numbers were read here, a node at 20 in the part goes to 520.
            n.numbersAt += numbersAt;
            n.childAt += indicesAt;
            if (n.name.pooled) n.name.at += stringsAt;
            // Appended after this core's own nodes, which keeps file order; the indices in the
            // file count on it.
            d_.nodes.push_back(n);
        }
        d_.numbers.insert(d_.numbers.end(), part.numbers.begin(), part.numbers.end());
        d_.indices.insert(d_.indices.end(), part.indices.begin(), part.indices.end());
        d_.strings += part.strings;
        return;
    }
    // Back to the split. Both tasks have ended by now, so the relaxed load is enough.
    sc_.seek(split.load(std::memory_order_relaxed));
    // Goes on counting from firstCount, so the places in messages show the element's true index.
    sc_.elementsFrom(firstCount, [&](size_t i) { node(p.at(i)); });
}

void Reader::nodeExtensions(const Place& p, Node& n, int depth) {
    objectAt(p, depth, [&](std::string_view key, const Place& ep) {
        // Other extensions are still checked as JSON, but nothing in them is read.
        if (key != "KHR_lights_punctual") return void(sc_.skip(depth + 1));
        objectAt(ep, depth + 1, [&](std::string_view k, const Place& lp) {
            if (k == "light") n.light = index(lp, depth + 2);
            else sc_.skip(depth + 2);
        });
    });
}

void Reader::mesh(const Place& p) {
    Mesh m;
    // The primitives of all meshes share one table, and a mesh keeps only its start and count.
    // This holds because the primitives of a mesh are read one after another before the next mesh
    // begins.
    m.primitiveAt = uint32_t(d_.primitives.size());
    bool hasPrimitives = false;
    m.text = objectAt(p, 2, [&](std::string_view key, const Place& mp) {
        if (key == "name") m.name = str(mp, 3);
        else if (key == "primitives") hasPrimitives = true, arrayAt(mp, 3, [&](size_t, const Place& ip) { primitive(ip, 4); });
        else sc_.skip(3);
    });
    m.primitiveCount = uint32_t(d_.primitives.size() - m.primitiveAt);
    // Refuses both a missing member and an empty array.
    if (!hasPrimitives || !m.primitiveCount) sc_.invalid(p.at("primitives"), "a mesh needs at least one primitive");
    d_.meshes.push_back(m);
}

void Reader::primitive(const Place& p, int depth) {
    Primitive pr;
    // Attributes and morph targets land in the same run of uses, told apart by their target: -1
    // for attributes, else the target's position. useCount below covers both.
    pr.useAt = uint32_t(d_.accessorUses.size());
    pr.text = objectAt(p, depth, [&](std::string_view key, const Place& mp) {
        if (key == "material") pr.material = index(mp, depth + 1);
        else if (key == "indices") pr.indices = index(mp, depth + 1);
        else if (key == "attributes") accessorUses(mp, depth + 1, -1, pr);
        else if (key == "targets") arrayAt(mp, depth + 1, [&](size_t t, const Place& tp) { accessorUses(tp, depth + 2, int32_t(t), pr); });
        else sc_.skip(depth + 1);
    });
    pr.useCount = uint32_t(d_.accessorUses.size() - pr.useAt);
    d_.primitives.push_back(pr);
}

void Reader::accessorUses(const Place& p, int depth, int32_t target, Primitive&) {
    objectAt(p, depth, [&](std::string_view, const Place& ap) {
        AccessorUse u;
        u.target = target;
        // The attribute's name is kept as a range of the text, so no string is made per attribute.
        u.key = lastKey_;
        u.accessor = index(ap, depth + 1);
        d_.accessorUses.push_back(u);
    });
}

void Reader::material(const Place& p) {
    Material m;
    // The material is added only at the end, so the table's size now is the index it will get.
    const uint32_t self = uint32_t(d_.materials.size());
    auto textureInfo = [&](const Place& tp, int depth, uint8_t slot) {
        objectAt(tp, depth, [&](std::string_view k, const Place& ip) {
            // A use is recorded only when there is an index; a texture object without one leaves
            // no trace for the checker.
            if (k == "index") d_.textureUses.push_back({self, slot, index(ip, depth + 1)});
            else sc_.skip(depth + 1);
        });
    };
    m.text = objectAt(p, 2, [&](std::string_view key, const Place& mp) {
        if (key == "name") m.name = kept(mp, 3);
        else if (key == "pbrMetallicRoughness")
            objectAt(mp, 3, [&](std::string_view k, const Place& pp) {
                if (k == "baseColorTexture") textureInfo(pp, 4, 0);
                else if (k == "metallicRoughnessTexture") textureInfo(pp, 4, 1);
                else sc_.skip(4);
            });
        else if (key == "normalTexture") textureInfo(mp, 3, 2);
        else if (key == "occlusionTexture") textureInfo(mp, 3, 3);
        else if (key == "emissiveTexture") textureInfo(mp, 3, 4);
        else sc_.skip(3);
    });
    d_.materials.push_back(m);
}

// Keeps the root list twice: as a range of the text, and as a run in Document::indices that the
// checker reads.
void Reader::scene(const Place& p) {
    Scene s;
    s.text = objectAt(p, 2, [&](std::string_view key, const Place& mp) {
        if (key == "name") s.name = str(mp, 3);
        else if (key == "nodes") s.nodes = indexList(mp, 3, &s.nodeAt, &s.nodeCount);
        else sc_.skip(3);
    });
    d_.scenes.push_back(s);
}

void Reader::animation(const Place& p) {
    Animation a;
    // Channels and samplers have a table each, so it does not matter which of the two arrays comes
    // first in the animation.
    a.channelAt = uint32_t(d_.channels.size());
    a.samplerAt = uint32_t(d_.animationSamplers.size());
    a.text = objectAt(p, 2, [&](std::string_view key, const Place& mp) {
        if (key == "name") {
            a.name = str(mp, 3);
        } else if (key == "channels") {
            arrayAt(mp, 3, [&](size_t, const Place& cp) {
                Channel c;
                c.text = objectAt(cp, 4, [&](std::string_view k, const Place& kp) {
                    if (k == "sampler") c.sampler = index(kp, 5);
                    else if (k == "target")
                        objectAt(kp, 5, [&](std::string_view t, const Place& tp) {
                            if (t == "node") {
                                c.node = index(tp, 6);
                            } else if (t == "path") {
                                // An escaped path is decoded into the string pool, which may move
                                // when it grows, so the view is compared at once and not kept.
                                const std::string_view path = d_.str(str(tp, 6));
                                c.path = path == "translation" ? ChannelPath::Translation
                                         : path == "rotation"  ? ChannelPath::Rotation
                                         : path == "scale"     ? ChannelPath::Scale
                                         : path == "weights"   ? ChannelPath::Weights
                                                               : ChannelPath::Other;
                            } else {
                                sc_.skip(6);
                            }
                        });
                    else sc_.skip(5);
                });
                // Added even when it has no sampler; Checker::animations refuses that, once the
                // animation's sampler count is known.
                d_.channels.push_back(c);
            });
        } else if (key == "samplers") {
            arrayAt(mp, 3, [&](size_t, const Place& sp) {
                AnimationSampler s;
                s.text = objectAt(sp, 4, [&](std::string_view k, const Place& kp) {
                    if (k == "input") s.input = index(kp, 5);
                    else if (k == "output") s.output = index(kp, 5);
                    else sc_.skip(5);
                });
                d_.animationSamplers.push_back(s);
            });
        } else {
            sc_.skip(3);
        }
    });
    a.channelCount = uint32_t(d_.channels.size() - a.channelAt);
    a.samplerCount = uint32_t(d_.animationSamplers.size() - a.samplerAt);
    d_.animations.push_back(a);
}

// The joints and the skeleton are node indices and are only stored here, as the nodes may come
// later in the text.
void Reader::skin(const Place& p) {
    Skin s;
    s.text = objectAt(p, 2, [&](std::string_view key, const Place& mp) {
        if (key == "name") s.name = str(mp, 3);
        else if (key == "joints") s.joints = indexList(mp, 3, &s.jointAt, &s.jointCount);
        else if (key == "skeleton") s.skeleton = index(mp, 3);
        else if (key == "inverseBindMatrices") s.inverseBindMatrices = index(mp, 3);
        else sc_.skip(3);
    });
    d_.skins.push_back(s);
}

void Reader::buffer(const Place& p) {
    Buffer b;
    b.text = objectAt(p, 2, [&](std::string_view key, const Place& mp) {
        // Keeps the decoded value and also the range of the quoted text. CheckDocument tests that
        // range to tell whether a .glb's first buffer has a uri.
        if (key == "uri") b.uri = str(mp, 3, &b.uriText);
        else if (key == "byteLength") b.byteLength = count(mp, 3);
        else sc_.skip(3);
    });
    d_.buffers.push_back(b);
}

void Reader::bufferView(const Place& p) {
    BufferView v;
    v.text = objectAt(p, 2, [&](std::string_view key, const Place& mp) {
        if (key == "buffer") v.buffer = index(mp, 3);
        else if (key == "byteOffset") v.byteOffset = count(mp, 3);
        else if (key == "byteLength") v.byteLength = count(mp, 3);
        else if (key == "byteStride") v.byteStride = count(mp, 3);
        else sc_.skip(3);
    });
    // Checker::buffers looks the buffer up without testing for -1, and depends on this refusal.
    if (v.buffer < 0) sc_.invalid(p.at("buffer"), "a bufferView needs a buffer");
    d_.bufferViews.push_back(v);
}

// Returns the bytes of one component, or 0 for an unknown type, which Reader::accessor turns into
// an error.
uint32_t ComponentSize(int64_t type) {
    switch (type) {
    case 5120: case 5121: return 1;  // (unsigned) byte
    case 5122: case 5123: return 2;  // (unsigned) short
    case 5125: case 5126: return 4;  // unsigned int, float
    default: return 0;
    }
}

// Compares the whole name, case included; 0 means unknown. Matrices count all their cells, so MAT3
// gives 9.
uint32_t Components(std::string_view type) {
    static const struct { const char* name; uint32_t n; } kTypes[] = {
        {"SCALAR", 1}, {"VEC2", 2}, {"VEC3", 3}, {"VEC4", 4}, {"MAT2", 4}, {"MAT3", 9}, {"MAT4", 16}};
    for (const auto& t : kTypes)
        if (type == t.name) return t.n;
    return 0;
}

void Reader::accessor(const Place& p) {
    Accessor a;
    a.text = objectAt(p, 2, [&](std::string_view key, const Place& mp) {
        if (key == "bufferView") {
            a.bufferView = index(mp, 3);
        } else if (key == "byteOffset") {
            a.byteOffset = count(mp, 3);
        } else if (key == "count") {
            a.count = count(mp, 3);
        } else if (key == "componentType") {
            const uint64_t t = count(mp, 3);
            // The cast keeps the value: whole() returns at most 18 digits or 2^53, and both fit in
            // an int64_t.
            a.componentSize = ComponentSize(int64_t(t));
            if (!a.componentSize) sc_.invalid(mp, "unknown component type " + std::to_string(t));
        } else if (key == "type") {
            a.components = Components(d_.str(str(mp, 3)));
            if (!a.components) sc_.invalid(mp, "unknown accessor type");
        } else if (key == "sparse") {
            a.sparse = true;
            objectAt(mp, 3, [&](std::string_view k, const Place& sp) {
                // Picks the field to fill by the member's name, so that indices and values share
                // the code below.
                int32_t* view = k == "indices" ? &a.sparseIndices : k == "values" ? &a.sparseValues : nullptr;
                if (!view) return void(sc_.skip(4));
                objectAt(sp, 4, [&](std::string_view f, const Place& fp) {
                    if (f == "bufferView") *view = index(fp, 5);
                    else sc_.skip(5);
                });
                // Tested after the inner object, when all its members have been seen; the view is
                // still negative if none of them named one.
                if (*view < 0) sc_.invalid(sp.at("bufferView"), "sparse " + std::string(k) + " need a bufferView");
            });
        } else {
            sc_.skip(3);
        }
    });
    d_.accessors.push_back(a);
}

void Reader::image(const Place& p) {
    // An image may have a uri or a bufferView; both are stored as found, and the checker tests the
    // view's index.
    Image im;
    im.text = objectAt(p, 2, [&](std::string_view key, const Place& mp) {
        if (key == "uri") im.uri = str(mp, 3, &im.uriText);
        else if (key == "bufferView") im.bufferView = index(mp, 3);
        else sc_.skip(3);
    });
    d_.images.push_back(im);
}

void Reader::texture(const Place& p) {
    Texture t;
    t.text = objectAt(p, 2, [&](std::string_view key, const Place& mp) {
        if (key == "source") t.source = index(mp, 3);
        else if (key == "sampler") t.sampler = index(mp, 3);
        else sc_.skip(3);
    });
    d_.textures.push_back(t);
}

// A file of another major version than 2, or one that needs a later 2.x reader, is refused: read
// as 2.0 it would be taken for what it is not. Versions are "<major>.<minor>".
void Reader::asset(const Place& p) {
    Seen seen;
    objectAt(p, 1, [&](std::string_view key, const Place& mp) {
        // Also serves as the bit number for Seen: 0 for version, 1 for minVersion.
        const bool min = key == "minVersion";
        if (key != "version" && !min) return void(sc_.skip(2));
        seen(*this, mp, min);
        // A copy, because sscanf needs a terminated string and a view into the text is not one.
        const std::string v(d_.str(str(mp, 2)));
        unsigned major = 0, minor = 0;
        int used = 0;
        // %n tells how much was read, so "2.0x" fails with 3 of 4 characters used. sscanf itself
        // would take leading blanks and signs; the digit test and the character set refuse " 2.0"
        // and "2.+1". An empty string yields no numbers and fails before v[0] is looked at.
        if (std::sscanf(v.c_str(), "%3u.%3u%n", &major, &minor, &used) != 2 || size_t(used) != v.size() || !std::isdigit(static_cast<unsigned char>(v[0])) ||
            v.find_first_not_of("0123456789.") != std::string::npos)
            sc_.invalid(mp, "\"" + v + "\" is not a version (<major>.<minor>)");
        // The minor number is not held against the file here: "version" 2.1 passes, while
        // "minVersion" 2.1 is refused on the next line.
        if (!min && major != 2) sc_.invalid(mp, "glTF " + v + ": this host reads glTF 2.0 files");
        if (min && (major > 2 || (major == 2 && minor > 0))) sc_.invalid(mp, "the file needs a glTF " + v + " reader: this host reads glTF 2.0");
        if (!min) d_.version = v;
    });
}

void Reader::extensions(const Place& p) {
    objectAt(p, 1, [&](std::string_view key, const Place& ep) {
        if (key != "KHR_lights_punctual") return void(sc_.skip(2));
        objectAt(ep, 2, [&](std::string_view k, const Place& lp) {
            // Only the number of lights is kept, which is what a node's light index is checked
            // against.
            if (k == "lights") arrayAt(lp, 3, [&](size_t, const Place&) { sc_.skip(4), ++d_.lights; });
            else sc_.skip(3);
        });
    });
}

}  // namespace

void Document::letGoNumbers() {
    numbersLetGo_ = true;
    // Remembered so that readNumbersAgain can make the vector the same size, which keeps each
    // node's numbersAt valid.
    numbersHeld_ = numbers.size();
    // The swap gives the memory back; clear() would keep the capacity.
    std::vector<double>().swap(numbers);
}

void Document::readNumbersAgain() {
    if (!numbersLetGo_) return;
    // The node ranges are offsets into the text as first read. In a changed file they could point
    // anywhere, and placementAgain does not check what it reads.
    if (source.changed()) throw TextError(file, "", "the file changed while it was being read: nothing written");
    // Sized once, before the cores start: both write through pointers into the vector, and growing
    // it would move it under them.
    numbers.resize(numbersHeld_);
    // Each core lets go of the text it has read behind it, a few megabytes at a time: read
    // again whole, a large file's text lay beside the numbers and the scene read back.
    auto read = [&](size_t from, size_t to) {
        Scanner sc(json, file, binary ? "JSON chunk, " : "");
        // Each core has its own scanner and reader but writes to this document. That needs no
        // lock, because every node has its own stretch of numbers and the halves share no node.
        Reader r(sc, *this);
        LetGoBehind behind(source);
        for (size_t i = from; i < to; ++i) {
            behind.reached(json.data() + nodes[i].text.begin);
            r.placementAgain(nodes[i]);
        }
    };
    // An odd count leaves the extra node to the second half: 7 nodes are read as 0 to 2 and 3 to
    // 6.
    const size_t half = nodes.size() / 2;
    if (SplitPays(nodes.size())) OnBothCores([&] { read(0, half); }, [&] { read(half, nodes.size()); });
    else read(0, nodes.size());
    // Cleared only when all numbers are back, as placement() refuses to answer until then.
    numbersLetGo_ = false;
    source.letGo();  // not read again until the writing
}

void ReadJsonText(Document& d, const std::string& where) {
    // Text positions and ranges are held in 32 bits, so a longer text could not be addressed.
    if (d.json.size() > std::numeric_limits<uint32_t>::max() - 1) throw TextError(d.file, "", "file too large (more than 4 GiB)");
    // Tested ahead of the scanner, so that the message names the mark itself, which an editor
    // usually does not show.
    if (d.json.size() >= 3 && std::memcmp(d.json.data(), "\xEF\xBB\xBF", 3) == 0)
        throw TextError(d.file, where + "line 1, column 1", "broken JSON: the text starts with a byte order mark, which glTF does not allow");
    Scanner sc(d.json, d.file, where);
    Reader(sc, d).top();
    // Comes last, so the layout is taken only from text that has been read to its end without an
    // error.
    d.layout = DetectLayout(d.json);
}

}  // namespace gltftext
