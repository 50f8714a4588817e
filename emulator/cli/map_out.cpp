#include "map_out.hpp"

#include "both_cores.hpp"
#include "gltf_file.hpp"
#include "let_go_behind.hpp"
#include "object_edit.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace gltfhost {
namespace {

using emu::Close;
using emu::Inverse;
using emu::Matrix;
using emu::Multiply;
using gltftext::JsonWriter;
using gltftext::ObjectEdit;
using gltftext::Sink;
using gltftext::Span;

enum : unsigned { kAnimT = 1, kAnimR = 2, kAnimS = 4, kAnimW = 8 };

// Depths of the elements written here: an element of a top-level array is at 2.
constexpr int kElement = 2;

// How a node's transform is written; one per object of the scene, kept small: the rare matrix
// and outer placement are in side lists.
struct Placement {
    enum Kind : uint32_t { Keep, Trs, AsMatrix, Split } kind = Keep;
    uint32_t extra = 0;  // AsMatrix: index into MapOut::matrices_; Split: into MapOut::outers_
    emu::Trs trs;        // Trs; for Split the node's own (rotation) part
};

std::string PathNames(unsigned mask) {
    std::string s;
    auto add = [&](unsigned bit, const char* name) {
        if (mask & bit) s += (s.empty() ? "" : ", ") + std::string(name);
    };
    add(kAnimT, "translation");
    add(kAnimR, "rotation");
    add(kAnimS, "scale");
    return s;
}

// The value of member `key` of the object at `object` (empty when absent).
Span MemberValue(const Document& doc, Span object, int depth, std::string_view key) {
    gltftext::Scanner sc(doc.json, doc.file);
    sc.seek(object.begin);
    Span found;
    sc.object(depth, [&](std::string_view k, Span) {
        const Span v = sc.skip(depth + 1);
        if (k == key) found = v;
    });
    return found;
}

// Element `index` of the array at `array` (empty when there is none).
Span ElementAt(const Document& doc, Span array, int depth, size_t index) {
    if (array.empty()) return {};
    gltftext::Scanner sc(doc.json, doc.file);
    sc.seek(array.begin);
    Span found;
    sc.array(depth, [&](size_t i) {
        const Span v = sc.skip(depth + 1);
        if (i == index) found = v;
    });
    return found;
}

// " 'name'" of an object that has a name, else "".
std::string QuotedName(const Document& doc, Span object, int depth) {
    if (object.empty()) return {};
    const Span v = MemberValue(doc, object, depth, "name");
    if (v.empty() || doc.json[v.begin] != '"') return {};
    const std::string name = gltftext::DecodeString(v.in(doc.json));
    return name.empty() ? std::string() : " '" + name + "'";
}

std::string NodeLabel(const Document& doc, size_t n) {
    const std::string_view name = doc.name(doc.nodes[n]);
    return "node " + std::to_string(n) + (name.empty() ? std::string() : " '" + std::string(name) + "'");
}

std::string Place(const char* array, size_t i) { return std::string(array) + "[" + std::to_string(i) + "]"; }

// Texture-tag inheritance: the material primitive `part` of object `k` effectively has.
// `nearestTagged[k]`: k itself when it has texture tags, else its nearest such ancestor.
int32_t EffectiveMaterial(const SceneTree& t, const std::vector<int32_t>& nearestTagged, int32_t k, int32_t part) {
    for (int32_t j = nearestTagged[size_t(k)]; j >= 0;) {
        const SceneObject& o = t.objects[size_t(j)];
        const SceneTag* whole = nullptr;
        for (const SceneTag& tag : t.tagsOf(o)) {
            if (tag.part == part) return tag.material;
            if (tag.part == -1 && !whole) whole = &tag;
        }
        if (whole) return whole->material;
        j = o.parent >= 0 ? nearestTagged[size_t(o.parent)] : -1;
    }
    return -1;
}

void WriteTrs(JsonWriter& w, const char* key, const double* v, size_t n) {
    w.key(key);
    w.beginArray();
    for (size_t i = 0; i < n; ++i) w.number(v[i]);
    w.endArray();
}

// A transform as translation, rotation and scale, each only where it is not the identity's.
template <class Put, class Drop>
void PutTrs(const emu::Trs& t, Put&& put, Drop&& drop) {
    if (t.t[0] != 0 || t.t[1] != 0 || t.t[2] != 0) put("translation", t.t.data(), 3);
    else drop("translation");
    if (t.r[0] != 0 || t.r[1] != 0 || t.r[2] != 0 || t.r[3] != 1) put("rotation", t.r.data(), 4);
    else drop("rotation");
    if (t.s[0] != 1 || t.s[1] != 1 || t.s[2] != 1) put("scale", t.s.data(), 3);
    else drop("scale");
}

// The scene the command left, carried into the file's text. Each stage below reads what the
// ones before it found; the ones that can refuse the scene all come before the first edit.
// The edits write when the splice is written, from this state: it lives as long as they do.
class MapOut : public std::enable_shared_from_this<MapOut> {
public:
    MapOut(const Document& doc, const SceneTree& after, std::span<const uint32_t> standIn)
        : doc_(doc), after_(after), materialStandIn_(standIn) {}

    MapOutSummary sum;

    void plan() {
        readFile();
        checkScene();
        numberNodes();
        placeNodes();
        numberMaterials();
        chooseMeshes();
        warnAboutWhatGoes();
        numberNewNodes();
    }

    void edit(gltftext::Splice& splice) {
        editNodes(splice);
        editMeshes(splice);
        editMaterials(splice);
        editScenes(splice);
        editSkins(splice);
        editAnimations(splice);
    }

private:
    const Document& doc_;
    const SceneTree& after_;
    std::span<const uint32_t> materialStandIn_;  // by file material; empty: each stands for itself

    // The file as read.
    std::vector<int32_t> origParent_;
    std::optional<NodeWorlds> origWorld_;  // while the nodes are placed
    std::vector<unsigned> animated_;

    // The scene, in pre-order, and each node's object (-1: removed).
    std::vector<int32_t> order_;
    std::vector<int32_t> objectOfNode_;

    // Node numbers: kept nodes in file order, then new nodes in scene order.
    std::vector<int32_t> newIndex_;  // by old node; -1 removed
    int32_t kept_ = 0, nodeCount_ = 0;
    std::vector<int32_t> objIndex_, standIn_;  // by object: its node, and the node its parent lists
    std::vector<int32_t> newObjectAt_;         // by new node - kept_: its object; ~k for k's placement node

    std::vector<Placement> placement_;  // by object
    std::vector<Matrix> matrices_;
    std::vector<emu::Trs> outers_;  // the placement nodes above sheared objects

    std::vector<int32_t> materialIndex_;  // by file material: its index in the output
    int32_t keptMaterials_ = 0;           // file materials that stay
    std::vector<int32_t> meshOf_;  // by object: its mesh now
    struct MeshCopy {
        uint32_t mesh;
        std::vector<int32_t> materials;
    };
    std::vector<MeshCopy> meshCopies_;
    std::vector<std::string> newMaterials_;  // names of materials the command made

    std::vector<int32_t> skinIndex_;  // by old skin; -1 dropped

    [[noreturn]] void fail(const std::string& place, const std::string& what) const { throw GltfError(doc_.file, place, what); }

    void readFile();
    void checkScene();
    void numberNodes();
    void placeNodes();
    // An object as it is placed, with what its children read of it.
    struct Placed {
        int32_t object = -1;
        Matrix after;        // its world placement in the host's scene
        Matrix out;          // its world placement as written
        bool exact = false;  // `out` is its node's world as read, bit for bit
    };
    // What placing a run of objects gathers beside their Placements: the rare matrices and
    // outer placements (numbered from 0 in the run), and the inverses of the new parents met.
    struct PlacedRun {
        std::vector<Matrix> matrices;
        std::vector<emu::Trs> outers;
        std::unordered_map<int32_t, Matrix> parentInverse;
    };
    // Places `objects`, a stretch of the pre-order; `path` holds the objects above the first one.
    // Answers the path above the object after the last one.
    std::vector<Placed> placeRun(std::span<const int32_t> objects, std::vector<Placed> path, PlacedRun& run);
    // The objects above object `k`, placed, from the top down.
    std::vector<Placed> pathTo(int32_t k, PlacedRun& run);
    void placeOne(Placed& me, const Placed* parent, PlacedRun& run);
    std::optional<Matrix> frameBelowAncestor(const Matrix& frame, int32_t from) const;
    void numberMaterials();
    void chooseMeshes();
    void warnAboutWhatGoes();
    void numberNewNodes();

    void editNodes(gltftext::Splice& splice);
    void writeNodes(Sink& sink) const;
    // Hands each file node of [from, to) that stays, edited, to `put`, in file order.
    template <class Put>
    void keptNodes(size_t from, size_t to, Put&& put) const {
        ObjectEdit e(doc_, {}, kElement);
        for (size_t n = from; n < to; ++n) {
            if (newIndex_[n] < 0) continue;
            e.reset(doc_.nodes[n].text);
            keptNodeEdits(uint32_t(n), e);
            put(e);
        }
    }
    void keptNodeEdits(uint32_t n, ObjectEdit& e) const;
    void newNodeText(int32_t k, std::string& out) const;
    void holderNodeText(int32_t k, std::string& out) const;
    std::vector<int32_t> childNodes(int32_t k) const;
    void editMeshes(gltftext::Splice& splice);
    void primitiveEdits(const gltftext::Primitive& prim, int32_t material, ObjectEdit& e) const;
    void renumberVariants(const gltftext::Primitive& prim, ObjectEdit& e) const;
    void editMaterials(gltftext::Splice& splice);
    void editScenes(gltftext::Splice& splice);
    void editSkins(gltftext::Splice& splice);
    void editAnimations(gltftext::Splice& splice);

    // The numbers as a member's value of a node, laid out as the file is, into `s`.
    void NumberArray(const double* v, size_t count, std::string& s) const {
        const gltftext::Layout& l = doc_.layout;
        auto line = [&](int depth) {
            s += l.newline;
            for (int i = 0; i < depth; ++i) s += l.indent;
        };
        s += '[';
        for (size_t i = 0; i < count; ++i) {
            if (l.indented) {
                if (i) s += ',';
                line(kElement + 2);
            } else if (i) {
                s += l.comma;
            }
            gltftext::AppendNumber(s, v[i]);
        }
        if (l.indented) line(kElement + 1);
        s += ']';
    }

    // What goes between two elements at `depth`.
    std::string separator(int depth) const {
        const gltftext::Layout& l = doc_.layout;
        if (!l.indented) return l.comma;
        std::string s = "," + l.newline;
        for (int i = 0; i < depth; ++i) s += l.indent;
        return s;
    }
    // A top-level array of elements' texts.
    std::string ElementArray(const std::vector<std::string>& texts) const {
        return gltftext::FreshValue(doc_.layout, 1, [&](JsonWriter& w) {
            w.beginArray();
            for (const std::string& t : texts) w.raw(t);
            w.endArray();
        });
    }
    // Appends elements after the last one of a top-level array (or makes the array).
    void appendElements(gltftext::Splice& splice, const char* key, Span last, std::vector<std::string> texts);
    // The material of the file that stands for `m` (-1: none).
    int32_t keptMaterial(int32_t m) const { return m < 0 || materialStandIn_.empty() ? m : int32_t(materialStandIn_[size_t(m)]); }
    // The output index of a file material, or of one the command made (numbered after them).
    int32_t outMaterial(int32_t m) const {
        if (m < 0) return -1;
        if (size_t(m) < materialIndex_.size()) return materialIndex_[size_t(m)];
        return keptMaterials_ + (m - int32_t(materialIndex_.size()));
    }
    bool materialsRenumbered() const { return size_t(keptMaterials_) != materialIndex_.size(); }
    std::function<int64_t(int64_t)> nodeNumbers() const {
        auto self = shared_from_this();
        return [self](int64_t n) -> int64_t { return self->newIndex_[size_t(n)]; };
    }
};

// ---- The file as read ------------------------------------------------------------------------

void MapOut::readFile() {
    const size_t N = doc_.nodes.size();
    origParent_.assign(N, -1);
    for (size_t i = 0; i < N; ++i)
        for (uint32_t c : doc_.children(doc_.nodes[i])) origParent_[c] = int32_t(i);
    origWorld_.emplace(doc_, origParent_);
    animated_.assign(N, 0);
    for (const gltftext::Channel& ch : doc_.channels) {
        if (ch.node < 0) continue;
        using P = gltftext::ChannelPath;
        animated_[size_t(ch.node)] |= ch.path == P::Translation ? kAnimT : ch.path == P::Rotation ? kAnimR : ch.path == P::Scale ? kAnimS : kAnimW;
    }
}

// ---- The host's scene, checked ---------------------------------------------------------------

void MapOut::checkScene() {
    const size_t N = doc_.nodes.size();
    order_.reserve(after_.objects.size());
    after_.forEachPreorder([&](int32_t k) { order_.push_back(k); });
    objectOfNode_.assign(N, -1);
    for (int32_t k : order_) {
        const SceneObject& o = after_.objects[size_t(k)];
        if (o.source >= 0) {
            if (size_t(o.source) >= N) fail("", "the scene holds an object of node " + std::to_string(o.source) + ", which the file does not have");
            if (objectOfNode_[size_t(o.source)] >= 0) fail("", "the scene holds " + NodeLabel(doc_, size_t(o.source)) + " twice");
            objectOfNode_[size_t(o.source)] = k;
            const bool hasMesh = doc_.nodes[size_t(o.source)].mesh >= 0;
            if ((o.type == HOST_TYPE_POLYGON_OBJECT) != hasMesh)
                fail("", NodeLabel(doc_, size_t(o.source)) + " changed its type to " + TypeName(o.type));
        } else if (o.type == HOST_TYPE_POLYGON_OBJECT) {
            fail("", "the command made a polygon object '" + o.name + "', which has no mesh to write");
        }
    }
    for (const SceneMaterial& mat : after_.materials)
        if (mat.source >= 0 && size_t(mat.source) >= doc_.materials.size())
            fail("", "the scene links material " + std::to_string(mat.source) + ", which the file does not have");
}

void MapOut::numberNodes() {
    const size_t N = doc_.nodes.size();
    newIndex_.assign(N, -1);
    int32_t next = 0;
    for (size_t n = 0; n < N; ++n)
        if (objectOfNode_[n] >= 0) newIndex_[n] = next++;
    kept_ = next;
    sum.objectsRemoved = N - size_t(kept_);
    if (sum.objectsRemoved > 0)
        for (const std::string& ext : doc_.extensionsUsed)
            if (ext == "MSFT_lod" || ext == "KHR_animation_pointer")
                fail("extensionsUsed", "the file uses " + ext + ", which refers to nodes by index in ways this host does not rewrite; "
                                       "removing nodes would break it");
}

// ---- Placements ------------------------------------------------------------------------------

void MapOut::placeNodes() {
    placement_.resize(after_.objects.size());
    const std::span<const int32_t> all(order_);
    PlacedRun first;
    // Each object is placed from its own and the objects above it alone: the second half of the
    // pre-order can go beside the first once the objects above its first one are placed.
    std::optional<std::vector<Placed>> path;
    const size_t half = all.size() / 2;
    if (gltftext::SplitPays(all.size())) {
        try {
            PlacedRun above;
            path = pathTo(all[half], above);
        } catch (const std::exception&) {
            // Placed in order below, the first object that cannot be placed is the one named.
        }
    }
    if (!path) {
        placeRun(all, {}, first);
    } else {
        PlacedRun second;
        gltftext::OnBothCores([&] { placeRun(all.first(half), {}, first); }, [&] { placeRun(all.subspan(half), std::move(*path), second); });
        for (int32_t k : all.subspan(half)) {
            Placement& pl = placement_[size_t(k)];
            if (pl.kind == Placement::AsMatrix) pl.extra += uint32_t(first.matrices.size());
            if (pl.kind == Placement::Split) pl.extra += uint32_t(first.outers.size());
        }
        first.matrices.insert(first.matrices.end(), second.matrices.begin(), second.matrices.end());
        first.outers.insert(first.outers.end(), second.outers.begin(), second.outers.end());
    }
    matrices_ = std::move(first.matrices);
    outers_ = std::move(first.outers);
    origWorld_.reset();  // not needed any more: room for what comes
}

std::vector<MapOut::Placed> MapOut::placeRun(std::span<const int32_t> objects, std::vector<Placed> path, PlacedRun& run) {
    // In pre-order, an object's parent is on the path of objects above it: only those are kept.
    for (int32_t k : objects) {
        const SceneObject& o = after_.objects[size_t(k)];
        while (!path.empty() && path.back().object != o.parent) path.pop_back();
        if (o.parent >= 0 && path.empty()) throw std::logic_error("a scene object comes before its parent");
        const Placed* parent = o.parent >= 0 ? &path.back() : nullptr;
        Placed me{k, parent ? Multiply(parent->after, o.local) : o.local, {}, false};
        placeOne(me, parent, run);
        if (o.firstChild >= 0) path.push_back(me);
    }
    return path;
}

std::vector<MapOut::Placed> MapOut::pathTo(int32_t k, PlacedRun& run) {
    std::vector<int32_t> above;
    for (int32_t a = after_.objects[size_t(k)].parent; a >= 0; a = after_.objects[size_t(a)].parent) above.push_back(a);
    std::reverse(above.begin(), above.end());
    return placeRun(above, {}, run);
}

// Where a new parent that is flattened (zero scale) sits where an old ancestor of a node sat:
// the file's local transforms from below that ancestor down to `from` (the node's old parent),
// the frame change that keeps the node's place without inverting the new parent. Nullopt when
// no ancestor of `from` sits at `frame`.
std::optional<Matrix> MapOut::frameBelowAncestor(const Matrix& frame, int32_t from) const {
    Matrix chain;
    for (int32_t a = from; a >= 0; a = origParent_[size_t(a)]) {
        if (Close((*origWorld_)(size_t(a)), frame, 1e-12)) return chain;
        chain = Multiply(NodeLocal(doc_, size_t(a)), chain);
    }
    return std::nullopt;
}

void MapOut::placeOne(Placed& me, const Placed* parent, PlacedRun& run) {
    const int32_t k = me.object;
    const SceneObject& o = after_.objects[size_t(k)];
    const Matrix parentOut = parent ? parent->out : Matrix{};
    if (o.source < 0) {
        me.out = Multiply(parentOut, o.local);
        return;
    }
    const size_t n = size_t(o.source);
    const Matrix origWorld = (*origWorld_)(n);
    const bool keptPlace = Close(me.after, origWorld, 1e-4);
    me.out = keptPlace ? origWorld : me.after;
    me.exact = keptPlace;
    const int32_t op = origParent_[n];
    const int32_t np = o.parent;
    const bool sameParent = (np < 0 && op < 0) || (np >= 0 && after_.objects[size_t(np)].source == op && op >= 0);
    if (keptPlace && sameParent && (np < 0 || parent->exact)) return;  // Keep

    // A node that keeps its place under a parent that sits where its old one did keeps its
    // transform as written. Asked first, this needs no inverse: it also holds below a parent
    // that is flattened (zero scale), as a regrouped container's nodes are.
    const Matrix parentOrig = op >= 0 ? (*origWorld_)(size_t(op)) : Matrix{};
    if (keptPlace && Close(parentOut, parentOrig, 1e-12)) return;  // Keep
    auto cached = run.parentInverse.find(np);
    if (cached == run.parentInverse.end()) cached = run.parentInverse.emplace(np, Inverse(parentOut)).first;
    const Matrix& invParent = cached->second;
    // How the frame the node's local transform lives in changes: local = change * old local.
    // For a node that keeps its place that is where its new parent sits in its old one's frame.
    Matrix frameChange = Multiply(invParent, parentOrig);
    if (keptPlace && Close(frameChange, Matrix{}, 1e-12)) return;  // same place: Keep
    Matrix local = Multiply(invParent, me.out);
    auto place = [n] { return Place("nodes", n); };  // made only for an error
    if (!emu::Invertible(parentOut)) {
        // Inverse() came nearest, which can flatten what the file holds (or miss the place).
        const std::optional<Matrix> change = keptPlace ? frameBelowAncestor(parentOut, op) : std::nullopt;
        if (change) {
            frameChange = *change;
            local = Multiply(frameChange, NodeLocal(doc_, n));
        } else if (!Close(Multiply(parentOut, local), me.out, 1e-6)) {
            fail(place(), NodeLabel(doc_, n) + " moves under an object whose placement is flattened (zero scale), where it cannot keep its own");
        }
    }

    Placement& pl = placement_[size_t(k)];
    const unsigned anim = animated_[n];
    if (anim & (kAnimT | kAnimR | kAnimS)) {
        std::optional<Matrix> change = frameChange;
        if (!keptPlace) {  // placed anew by the command: compare with the old local transform
            const Matrix origLocal = NodeLocal(doc_, n);
            change = emu::Invertible(origLocal) ? std::optional<Matrix>(Multiply(local, Inverse(origLocal))) : std::nullopt;
        }
        bool ok = change.has_value();
        if (anim & kAnimT) ok = ok && Close(*change, Matrix{}, 1e-6);
        if (anim & kAnimR) ok = ok && emu::LinearIsIdentity(*change, 1e-6);
        if (anim & kAnimS) ok = ok && emu::LinearIsRotation(*change, 1e-6);
        std::optional<emu::Trs> trs = ok ? emu::DecomposeTrs(local, true) : std::nullopt;
        if (!trs) {
            const std::string parentName = np >= 0 ? "'" + after_.objects[size_t(np)].name + "'" : std::string("the top level");
            fail(place(), NodeLabel(doc_, n) + " is animated (" + PathNames(anim) + ") and moves under " + parentName +
                            ", whose placement differs from its old parent's: the animation would play differently");
        }
        // The animated channels keep their values exactly; only the static parts change.
        const gltftext::Placement own = doc_.placement(doc_.nodes[n]);
        if ((anim & kAnimT) && own.translation) std::copy(own.translation, own.translation + 3, trs->t.begin());
        if ((anim & kAnimR) && own.rotation) std::copy(own.rotation, own.rotation + 4, trs->r.begin());
        if ((anim & kAnimS) && own.scale) std::copy(own.scale, own.scale + 3, trs->s.begin());
        pl.kind = Placement::Trs;
        pl.trs = *trs;
        return;
    }
    if (auto trs = emu::DecomposeTrs(local, /*allowMirror=*/anim != 0)) {
        pl.kind = Placement::Trs;
        pl.trs = *trs;
    } else if (emu::DecomposeTrs(local, true)) {  // mirrored
        pl.kind = Placement::AsMatrix;
        pl.extra = uint32_t(run.matrices.size());
        run.matrices.push_back(local);
    } else if (auto split = emu::SplitSheared(local)) {
        pl.kind = Placement::Split;
        pl.extra = uint32_t(run.outers.size());
        run.outers.push_back(split->outer);
        pl.trs = split->inner;
    } else {
        fail(place(), NodeLabel(doc_, n) + " gets a placement that cannot be written (degenerate scale)");
    }
}

// ---- Materials and meshes --------------------------------------------------------------------

// Materials that stand for themselves keep their order; the others leave.
void MapOut::numberMaterials() {
    const size_t M = doc_.materials.size();
    if (!materialStandIn_.empty() && materialStandIn_.size() != M) throw std::logic_error("material stand-ins do not match the file's materials");
    materialIndex_.assign(M, -1);
    int32_t next = 0;
    for (size_t m = 0; m < M; ++m) {
        const int32_t s = keptMaterial(int32_t(m));
        if (s > int32_t(m)) throw std::logic_error("a material's stand-in comes after it");
        materialIndex_[m] = s == int32_t(m) ? next++ : materialIndex_[size_t(s)];
    }
    keptMaterials_ = next;
}

void MapOut::chooseMeshes() {
    const size_t K = after_.objects.size();
    std::vector<int32_t> nearestTagged(K, -1);
    for (int32_t k : order_) {
        const SceneObject& o = after_.objects[size_t(k)];
        nearestTagged[size_t(k)] = o.tagCount > 0 ? k : (o.parent >= 0 ? nearestTagged[size_t(o.parent)] : -1);
    }
    std::vector<int32_t> fileMaterial(after_.materials.size(), -1);  // document material -> glTF material
    auto gltfMaterial = [&](int32_t m) -> int32_t {
        if (m < 0) return -1;
        int32_t& idx = fileMaterial[size_t(m)];
        if (idx < 0) {
            if (after_.materials[size_t(m)].source >= 0) {
                idx = keptMaterial(int32_t(after_.materials[size_t(m)].source));
            } else {
                newMaterials_.push_back(after_.materials[size_t(m)].name);
                idx = int32_t(doc_.materials.size() + newMaterials_.size() - 1);
            }
        }
        return idx;
    };
    meshOf_.assign(K, -1);
    std::map<std::pair<uint32_t, std::vector<int32_t>>, int32_t> copies;
    std::vector<int32_t> want;
    for (int32_t k : order_) {
        const SceneObject& o = after_.objects[size_t(k)];
        if (o.type != HOST_TYPE_POLYGON_OBJECT) continue;
        const uint32_t mesh = uint32_t(doc_.nodes[size_t(o.source)].mesh);
        const auto prims = doc_.primitivesOf(doc_.meshes[mesh]);
        want.resize(prims.size());
        bool same = true;
        for (size_t p = 0; p < prims.size(); ++p) {
            want[p] = gltfMaterial(EffectiveMaterial(after_, nearestTagged, k, int32_t(p)));
            same = same && want[p] == keptMaterial(prims[p].material);
        }
        if (same) {
            meshOf_[size_t(k)] = int32_t(mesh);
            continue;
        }
        auto [it, inserted] = copies.try_emplace({mesh, want}, -1);
        if (inserted) {
            it->second = int32_t(doc_.meshes.size() + meshCopies_.size());
            meshCopies_.push_back({mesh, want});
        }
        meshOf_[size_t(k)] = it->second;
    }
    sum.meshCopies = meshCopies_.size();
}

// ---- Warnings about what goes with removed nodes ---------------------------------------------

void MapOut::warnAboutWhatGoes() {
    const size_t N = doc_.nodes.size();
    skinIndex_.assign(doc_.skins.size(), -1);
    int32_t skins = 0;
    for (size_t s = 0; s < doc_.skins.size(); ++s) {
        const gltftext::Skin& sk = doc_.skins[s];
        const std::string label = "skin " + std::to_string(s) + QuotedName(doc_, sk.text, kElement);
        bool dropped = false;
        for (uint32_t j : doc_.list(sk.jointAt, sk.jointCount))
            if (newIndex_[j] < 0) {
                dropped = true;
                sum.warnings.push_back(label + " dropped: its joint " + NodeLabel(doc_, j) + " was removed; the meshes it deformed are no longer skinned");
                break;
            }
        if (!dropped) skinIndex_[s] = skins++;
        if (!dropped && sk.skeleton >= 0 && newIndex_[size_t(sk.skeleton)] < 0)
            sum.warnings.push_back(label + ": its skeleton root " + NodeLabel(doc_, size_t(sk.skeleton)) + " was removed; the skin no longer names one");
    }

    std::vector<char> cameraPlaced(doc_.cameras.size(), 0), lightPlaced(doc_.lights, 0);
    for (size_t n = 0; n < N; ++n) {
        if (newIndex_[n] < 0) continue;
        const gltftext::Node& node = doc_.nodes[n];
        if (node.camera >= 0) cameraPlaced[size_t(node.camera)] = 1;
        if (node.light >= 0) lightPlaced[size_t(node.light)] = 1;
    }
    Span lights;  // extensions.KHR_lights_punctual.lights, for the lights' names
    for (size_t n = 0; n < N; ++n) {
        if (newIndex_[n] >= 0) continue;
        const gltftext::Node& node = doc_.nodes[n];
        if (node.camera >= 0 && !cameraPlaced[size_t(node.camera)]) {
            cameraPlaced[size_t(node.camera)] = 1;
            sum.warnings.push_back("camera " + std::to_string(node.camera) + QuotedName(doc_, doc_.cameras[size_t(node.camera)], kElement) +
                                   " is no longer placed in the scene: its " + NodeLabel(doc_, n) + " was removed");
        }
        if (node.light >= 0 && !lightPlaced[size_t(node.light)]) {
            lightPlaced[size_t(node.light)] = 1;
            if (lights.empty())
                if (const gltftext::Property* ext = doc_.property("extensions"))
                    lights = MemberValue(doc_, MemberValue(doc_, ext->value, 1, "KHR_lights_punctual"), 2, "lights");
            sum.warnings.push_back("light " + std::to_string(node.light) + QuotedName(doc_, ElementAt(doc_, lights, 3, size_t(node.light)), 4) +
                                   " is no longer placed in the scene: its " + NodeLabel(doc_, n) + " was removed");
        }
    }

    for (size_t a = 0; a < doc_.animations.size(); ++a) {
        const gltftext::Animation& an = doc_.animations[a];
        std::set<int32_t> lost;
        size_t dropped = 0;
        for (uint32_t c = 0; c < an.channelCount; ++c) {
            const gltftext::Channel& ch = doc_.channels[an.channelAt + c];
            if (ch.node >= 0 && newIndex_[size_t(ch.node)] < 0) lost.insert(ch.node), ++dropped;
        }
        if (lost.empty()) continue;
        std::string names;
        for (int32_t n : lost) names += (names.empty() ? "" : ", ") + NodeLabel(doc_, size_t(n));
        sum.warnings.push_back("animation " + std::to_string(a) + QuotedName(doc_, an.text, kElement) + ": " + std::to_string(dropped) + " channel" +
                               (dropped == 1 ? "" : "s") + " dropped, their nodes were removed (" + names + ")" +
                               (dropped == an.channelCount ? "; the animation is left without channels and is dropped" : ""));
    }
}

// Indices of new nodes (command objects, then placement nodes above sheared ones, each in
// scene order) and of the node that stands for each object in its parent's child list.
void MapOut::numberNewNodes() {
    const size_t K = after_.objects.size();
    objIndex_.assign(K, -1);
    standIn_.assign(K, -1);
    int32_t next = kept_;
    for (int32_t k : order_) {
        const SceneObject& o = after_.objects[size_t(k)];
        if (o.source >= 0) {
            objIndex_[size_t(k)] = newIndex_[size_t(o.source)];
            const int32_t op = origParent_[size_t(o.source)];
            if (o.parent >= 0 ? after_.objects[size_t(o.parent)].source != op || op < 0 : op >= 0) ++sum.objectsMoved;
        } else {
            objIndex_[size_t(k)] = next++;
            newObjectAt_.push_back(k);
            ++sum.groupsMade;
        }
    }
    for (int32_t k : order_) {
        standIn_[size_t(k)] = objIndex_[size_t(k)];
        if (placement_[size_t(k)].kind == Placement::Split) {
            standIn_[size_t(k)] = next++;
            newObjectAt_.push_back(~k);
            ++sum.placementNodes;
            sum.warnings.push_back("node '" + after_.objects[size_t(k)].name +
                                   "' would need a sheared transform, which a glTF node cannot hold; it is placed through the new node '" +
                                   after_.objects[size_t(k)].name + " placement'");
        }
    }
    nodeCount_ = next;
}

// ---- Nodes -----------------------------------------------------------------------------------

std::vector<int32_t> MapOut::childNodes(int32_t k) const {
    std::vector<int32_t> kids;
    for (int32_t c = after_.objects[size_t(k)].firstChild; c >= 0; c = after_.objects[size_t(c)].next) kids.push_back(standIn_[size_t(c)]);
    return kids;
}

void MapOut::editNodes(gltftext::Splice& splice) {
    bool changed = kept_ != int32_t(doc_.nodes.size()) || !newObjectAt_.empty();
    for (size_t k = 0; k < placement_.size() && !changed; ++k) changed = placement_[k].kind != Placement::Keep;
    ObjectEdit e(doc_, {}, kElement);
    for (size_t n = 0; n < doc_.nodes.size() && !changed; ++n) {
        e.reset(doc_.nodes[n].text);
        keptNodeEdits(uint32_t(n), e);
        changed = !e.empty();
    }
    if (!changed) return;
    auto self = shared_from_this();
    splice.setProperty("nodes", [self](Sink& sink) { self->writeNodes(sink); });
}

void MapOut::writeNodes(Sink& sink) const {
    JsonWriter w(sink, doc_.layout, 1);
    w.beginArray();
    // The input this core has written from is let go behind it (the other core's part after).
    auto put = [&](const ObjectEdit& e) {
        w.rawWith([&](std::string& out) { e.write(out); });
        doc_.source.letGoUpTo(doc_.json.data() + e.object().begin);
    };
    const size_t N = doc_.nodes.size();
    if (gltftext::SplitPays(size_t(kept_))) {
        // Each core writes half of the nodes that stay (the removed ones cost nothing, and a
        // file often lists its nulls first); the second half's texts are made beside the first
        // half's and follow them.
        size_t half = 0;
        while (half < N && newIndex_[half] < kept_ / 2) ++half;
        std::string later;
        std::vector<size_t> ends;
        // Sized here, from what the nodes take in the file: grown a doubling at a time by the
        // other thread, it took twice the memory, fresh, on small pages.
        size_t bytes = 0;
        for (size_t n = half; n < N; ++n)
            if (newIndex_[n] >= 0) bytes += doc_.nodes[n].text.size() + 16;
        later.reserve(bytes + bytes / 4);
        ends.reserve(size_t(kept_ - kept_ / 2));
        gltftext::OnBothCores([&] { keptNodes(0, half, put); },
                              [&] {
                                  // This core lets go of the input behind it too: its texts are
                                  // written from `later`.
                                  gltftext::LetGoBehind behind(doc_.source);
                                  keptNodes(half, N, [&](const ObjectEdit& e) {
                                      e.write(later);
                                      ends.push_back(later.size());
                                      behind.reached(doc_.json.data() + e.object().begin);
                                  });
                              });
        size_t at = 0;
        for (size_t end : ends) {
            w.raw(std::string_view(later).substr(at, end - at));
            at = end;
        }
    } else {
        keptNodes(0, N, put);
    }
    std::string text;
    for (int32_t k : newObjectAt_) {
        text.clear();
        if (k >= 0) newNodeText(k, text);
        else holderNodeText(~k, text);
        w.raw(text);
    }
    w.endArray();
    w.flush();
}

// A node of the file: its own text, with what changed written anew.
void MapOut::keptNodeEdits(uint32_t n, ObjectEdit& e) const {
    const gltftext::Node& node = doc_.nodes[n];
    const int32_t k = objectOfNode_[n];
    if (k < 0) return;
    const SceneObject& o = after_.objects[size_t(k)];

    const auto old = doc_.children(node);
    // The children now against the node's own list, walked side by side.
    bool sameKids = true, renumbered = false;
    size_t i = 0;
    for (int32_t c = o.firstChild; c >= 0 && sameKids; c = after_.objects[size_t(c)].next, ++i) {
        const int32_t kid = standIn_[size_t(c)];
        sameKids = i < old.size() && kid == newIndex_[old[i]];
        renumbered = renumbered || (sameKids && kid != int32_t(old[i]));
    }
    sameKids = sameKids && i == old.size();
    if (sameKids && renumbered) {
        e.renumber("children", nodeNumbers());
    } else if (!sameKids) {
        const std::vector<int32_t> kids = childNodes(k);
        if (kids.empty()) e.drop("children");
        else e.set("children", [&](JsonWriter& w) {
            w.beginArray();
            for (int32_t c : kids) w.integer(c);
            w.endArray();
        });
    }
    if (meshOf_[size_t(k)] != node.mesh) e.set("mesh", std::to_string(meshOf_[size_t(k)]));
    if (node.skin >= 0 && skinIndex_[size_t(node.skin)] != node.skin) {
        if (skinIndex_[size_t(node.skin)] < 0) e.drop("skin");
        else e.set("skin", std::to_string(skinIndex_[size_t(node.skin)]));
    }
    if (o.name != doc_.name(node)) e.set("name", [&](JsonWriter& w) { w.string(o.name); });

    const Placement& pl = placement_[size_t(k)];
    std::string numbers;
    auto put = [&](const char* key, const double* v, size_t count) {
        numbers.clear();
        NumberArray(v, count, numbers);
        e.set(key, numbers);
    };
    auto drop = [&](const char* key) {
        if (node.has & (std::string_view(key) == "translation" ? gltftext::kHasTranslation
                        : std::string_view(key) == "rotation"  ? gltftext::kHasRotation
                                                               : gltftext::kHasScale))
            e.drop(key);
    };
    if (pl.kind == Placement::AsMatrix) {
        double m[16];
        emu::ToColumnMajor(matrices_[pl.extra], m);
        for (const char* key : {"translation", "rotation", "scale"}) drop(key);
        put("matrix", m, 16);
    } else if (pl.kind != Placement::Keep) {
        if (node.has & gltftext::kHasMatrix) e.drop("matrix");
        PutTrs(pl.trs, put, drop);
    }
}

// A node the command made.
void MapOut::newNodeText(int32_t k, std::string& out) const {
    const SceneObject& o = after_.objects[size_t(k)];
    const std::vector<int32_t> kids = childNodes(k);
    out += gltftext::FreshValue(doc_.layout, kElement, [&](JsonWriter& w) {
        w.beginObject();
        w.key("name");
        w.string(o.name);
        if (!emu::IsIdentity(o.local)) {
            if (auto trs = emu::DecomposeTrs(o.local, false)) {
                PutTrs(*trs, [&](const char* key, const double* v, size_t n) { WriteTrs(w, key, v, n); }, [](const char*) {});
            } else {
                double m[16];
                emu::ToColumnMajor(o.local, m);
                WriteTrs(w, "matrix", m, 16);
            }
        }
        if (!kids.empty()) {
            w.key("children");
            w.beginArray();
            for (int32_t c : kids) w.integer(c);
            w.endArray();
        }
        w.endObject();
    });
}

// The node that places a sheared object: its outer part, with the object below.
void MapOut::holderNodeText(int32_t k, std::string& out) const {
    const Placement& pl = placement_[size_t(k)];
    out += gltftext::FreshValue(doc_.layout, kElement, [&](JsonWriter& w) {
        w.beginObject();
        w.key("name");
        w.string(after_.objects[size_t(k)].name + " placement");
        PutTrs(outers_[pl.extra], [&](const char* key, const double* v, size_t n) { WriteTrs(w, key, v, n); }, [](const char*) {});
        w.key("children");
        w.beginArray();
        w.integer(objIndex_[size_t(k)]);
        w.endArray();
        w.endObject();
    });
}

// ---- Meshes, materials -----------------------------------------------------------------------

void MapOut::appendElements(gltftext::Splice& splice, const char* key, Span last, std::vector<std::string> texts) {
    if (texts.empty()) return;
    if (last.empty()) {  // no element yet: the whole array anew
        splice.setProperty(key, ElementArray(texts));
        return;
    }
    std::string add;
    for (const std::string& t : texts) add += separator(kElement) + t;
    splice.replace(Span{last.end, last.end}, std::move(add));
}

void MapOut::editMeshes(gltftext::Splice& splice) {
    // The file's own meshes, in place, where material numbers change.
    if (materialsRenumbered())
        for (const gltftext::Mesh& mesh : doc_.meshes)
            for (const gltftext::Primitive& prim : doc_.primitivesOf(mesh)) {
                ObjectEdit pe(doc_, prim.text, kElement + 2);
                primitiveEdits(prim, prim.material, pe);
                if (!pe.empty()) splice.replace(prim.text, pe.text());
            }
    std::vector<std::string> texts;
    for (const MeshCopy& c : meshCopies_) {
        const gltftext::Mesh& mesh = doc_.meshes[c.mesh];
        const auto prims = doc_.primitivesOf(mesh);
        const Span array = MemberValue(doc_, mesh.text, kElement, "primitives");
        // The primitives' array with each primitive's material changed, all else as it was.
        std::string primitives;
        uint32_t at = array.begin;
        for (size_t p = 0; p < prims.size(); ++p) {
            primitives.append(doc_.json.substr(at, prims[p].text.begin - at));
            ObjectEdit pe(doc_, prims[p].text, kElement + 2);
            primitiveEdits(prims[p], c.materials[p], pe);
            pe.write(primitives);
            at = prims[p].text.end;
        }
        primitives.append(doc_.json.substr(at, array.end - at));
        ObjectEdit me(doc_, mesh.text, kElement);
        me.set("primitives", std::move(primitives));
        texts.push_back(me.text());
    }
    appendElements(splice, "meshes", doc_.meshes.empty() ? Span{} : doc_.meshes.back().text, std::move(texts));
}

// A primitive of the file that is to show `material` (of the file, or made by the command).
void MapOut::primitiveEdits(const gltftext::Primitive& prim, int32_t material, ObjectEdit& e) const {
    const int32_t out = outMaterial(material);
    if (out != prim.material) {
        if (out < 0) e.drop("material");
        else e.set("material", std::to_string(out));
    }
    if (materialsRenumbered()) renumberVariants(prim, e);
}

// KHR_materials_variants names materials by index in each primitive's mappings; only the
// numbers change, every other byte of the extension stays.
void MapOut::renumberVariants(const gltftext::Primitive& prim, ObjectEdit& e) const {
    const int depth = kElement + 2;  // the primitive's
    const Span extensions = MemberValue(doc_, prim.text, depth, "extensions");
    if (extensions.empty() || doc_.json[extensions.begin] != '{') return;
    const Span variants = MemberValue(doc_, extensions, depth + 1, "KHR_materials_variants");
    if (variants.empty() || doc_.json[variants.begin] != '{') return;
    const Span mappings = MemberValue(doc_, variants, depth + 2, "mappings");
    if (mappings.empty() || doc_.json[mappings.begin] != '[') return;
    const int32_t M = int32_t(materialIndex_.size());
    std::string text;
    uint32_t at = mappings.begin;
    gltftext::Scanner sc(doc_.json, doc_.file);
    sc.seek(mappings.begin);
    sc.array(depth + 3, [&](size_t) {
        const Span mapping = sc.skip(depth + 4);
        if (doc_.json[mapping.begin] != '{') return;
        const Span number = MemberValue(doc_, mapping, depth + 4, "material");
        double v = -1;
        if (number.empty() || !gltftext::Scanner::ToDouble(number.in(doc_.json), &v)) return;
        // What names no material of the file is left for the file's checker to find.
        if (v < 0 || v >= M || v != double(int32_t(v)) || outMaterial(int32_t(v)) == int32_t(v)) return;
        ObjectEdit me(doc_, mapping, depth + 4);
        me.set("material", std::to_string(outMaterial(int32_t(v))));
        text.append(doc_.json.substr(at, mapping.begin - at));
        me.write(text);
        at = mapping.end;
    });
    if (at == mappings.begin) return;
    text.append(doc_.json.substr(at, mappings.end - at));
    ObjectEdit ve(doc_, variants, depth + 2);
    ve.set("mappings", std::move(text));
    ObjectEdit ee(doc_, extensions, depth + 1);
    ee.set("KHR_materials_variants", ve.text());
    e.set("extensions", ee.text());
}

void MapOut::editMaterials(gltftext::Splice& splice) {
    // Materials that another stands for leave, each with the separator before it (the first
    // material always stands for itself).
    for (size_t m = 1; m < doc_.materials.size(); ++m)
        if (keptMaterial(int32_t(m)) != int32_t(m)) splice.replace(Span{doc_.materials[m - 1].text.end, doc_.materials[m].text.end}, std::string());
    std::vector<std::string> texts;
    for (const std::string& name : newMaterials_)
        texts.push_back(gltftext::FreshValue(doc_.layout, kElement, [&](JsonWriter& w) {
            w.beginObject();
            w.key("name");
            w.string(name);
            w.endObject();
        }));
    appendElements(splice, "materials", doc_.materials.empty() ? Span{} : doc_.materials.back().text, std::move(texts));
}

// ---- Scenes, skins, animations ---------------------------------------------------------------

// Roots that are still top-level keep their place; objects that became top-level join the
// default scene.
void MapOut::editScenes(gltftext::Splice& splice) {
    const int32_t def = doc_.scene >= 0 ? doc_.scene : 0;
    for (size_t s = 0; s < doc_.scenes.size(); ++s) {
        const gltftext::Scene& scene = doc_.scenes[s];
        const auto old = doc_.list(scene.nodeAt, scene.nodeCount);
        std::vector<int32_t> roots;
        for (uint32_t r : old) {
            const int32_t k = objectOfNode_[r];
            if (k >= 0 && after_.objects[size_t(k)].parent < 0) roots.push_back(standIn_[size_t(k)]);
        }
        if (int32_t(s) == def)
            for (int32_t r = after_.firstRoot; r >= 0; r = after_.objects[size_t(r)].next) {
                const SceneObject& o = after_.objects[size_t(r)];
                if (o.source < 0 || origParent_[size_t(o.source)] >= 0) roots.push_back(standIn_[size_t(r)]);
            }
        bool same = roots.size() == old.size(), renumbered = false;
        for (size_t i = 0; i < roots.size() && same; ++i) {
            same = roots[i] == newIndex_[old[i]];
            renumbered = renumbered || roots[i] != int32_t(old[i]);
        }
        if (same && !renumbered) continue;
        ObjectEdit e(doc_, scene.text, kElement);
        if (same) e.renumber("nodes", nodeNumbers());
        else if (roots.empty()) e.drop("nodes");  // a scene lists at least one node, or none at all
        else e.set("nodes", [&](JsonWriter& w) {
            w.beginArray();
            for (int32_t r : roots) w.integer(r);
            w.endArray();
        });
        splice.replace(scene.text, e.text());
    }
}

void MapOut::editSkins(gltftext::Splice& splice) {
    std::vector<std::string> texts;
    bool dropped = false, changed = false;
    for (size_t s = 0; s < doc_.skins.size(); ++s) {
        const gltftext::Skin& sk = doc_.skins[s];
        if (skinIndex_[s] < 0) {
            dropped = true;
            continue;
        }
        ObjectEdit e(doc_, sk.text, kElement);
        for (uint32_t j : doc_.list(sk.jointAt, sk.jointCount))
            if (newIndex_[j] != int32_t(j)) {
                e.renumber("joints", nodeNumbers());
                break;
            }
        if (sk.skeleton >= 0 && newIndex_[size_t(sk.skeleton)] != sk.skeleton) {
            if (newIndex_[size_t(sk.skeleton)] < 0) e.drop("skeleton");
            else e.set("skeleton", std::to_string(newIndex_[size_t(sk.skeleton)]));
        }
        changed = changed || !e.empty();
        texts.push_back(e.text());
    }
    if (!dropped && !changed) return;
    if (texts.empty()) {
        splice.removeProperty("skins");
        return;
    }
    splice.setProperty("skins", ElementArray(texts));
}

void MapOut::editAnimations(gltftext::Splice& splice) {
    std::vector<std::string> texts;
    bool changed = false;
    for (const gltftext::Animation& an : doc_.animations) {
        std::vector<uint32_t> channels;  // kept, in Document::channels
        bool renumbered = false;
        for (uint32_t c = an.channelAt; c < an.channelAt + an.channelCount; ++c) {
            const int32_t node = doc_.channels[c].node;
            if (node >= 0 && newIndex_[size_t(node)] < 0) continue;
            renumbered = renumbered || (node >= 0 && newIndex_[size_t(node)] != node);
            channels.push_back(c);
        }
        if (channels.empty() && an.channelCount > 0) {
            changed = true;
            continue;
        }
        if (channels.size() == an.channelCount && !renumbered) {
            texts.emplace_back(doc_.text(an.text));
            continue;
        }
        changed = true;
        // Samplers no channel uses any more go too.
        std::vector<int32_t> samplerIndex(an.samplerCount, -1);
        for (uint32_t c : channels)
            if (doc_.channels[c].sampler >= 0 && uint32_t(doc_.channels[c].sampler) < an.samplerCount) samplerIndex[size_t(doc_.channels[c].sampler)] = 0;
        int32_t samplers = 0;
        for (int32_t& s : samplerIndex)
            if (s == 0) s = samplers++;
        ObjectEdit e(doc_, an.text, kElement);
        const int depth = kElement + 1;
        e.set("channels", [&](JsonWriter& w) {
            w.beginArray();
            for (uint32_t c : channels) {
                const gltftext::Channel& ch = doc_.channels[c];
                ObjectEdit ce(doc_, ch.text, depth + 1);
                if (ch.sampler >= 0 && samplerIndex[size_t(ch.sampler)] != ch.sampler)
                    ce.set("sampler", std::to_string(samplerIndex[size_t(ch.sampler)]));
                if (ch.node >= 0 && newIndex_[size_t(ch.node)] != ch.node) {
                    ObjectEdit te(doc_, MemberValue(doc_, ch.text, depth + 1, "target"), depth + 2);
                    te.set("node", std::to_string(newIndex_[size_t(ch.node)]));
                    ce.set("target", te.text());
                }
                w.raw(ce.text());
            }
            w.endArray();
        });
        if (samplers < int32_t(an.samplerCount))
            e.set("samplers", [&](JsonWriter& w) {
                w.beginArray();
                for (uint32_t s = 0; s < an.samplerCount; ++s)
                    if (samplerIndex[s] >= 0) w.raw(doc_.text(doc_.animationSamplers[an.samplerAt + s].text));
                w.endArray();
            });
        texts.push_back(e.text());
    }
    if (!changed) return;
    if (texts.empty()) {
        splice.removeProperty("animations");
        return;
    }
    splice.setProperty("animations", ElementArray(texts));
}

}  // namespace

MapOutSummary ApplySceneTree(const Document& doc, const SceneTree& after, gltftext::Splice& splice, std::span<const uint32_t> standIn) {
    auto m = std::make_shared<MapOut>(doc, after, standIn);
    m->plan();
    m->edit(splice);
    return m->sum;
}

}  // namespace gltfhost
